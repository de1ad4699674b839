/*
 * Decides which of COM1 to COM32 a USB modem may take, with 32-bit masks in which bit k stands for
 * COM(k + 1). The scan rules tell which existing registrations count as ports and whose they are.
 * The panel functions turn the masks into a list, and the user's choice back into a port byte
 * whose low five bits hold k and whose bit 7 says the port is on. Everything works on its
 * arguments alone, so the caller keeps the masks current.
 */
#include "com_ports.h"

#include <cstdio>
#include <cstdlib>

namespace setup {

std::optional<int> SerialCommPort(const std::string& valueName, uint32_t type, const std::vector<uint8_t>& data) {
    if (type != 1 /* REG_SZ */ || data.size() < 5) return std::nullopt;
    std::string text(data.begin(), data.end());
    const auto nul = text.find('\0');
    if (nul != std::string::npos) text.resize(nul);
    if (text.size() < 4) return std::nullopt;
    const int n = std::atoi(text.c_str() + 3);
    // atoi stops at the first character that is no digit, so the name is rebuilt and compared:
    // COM01 and COM5x both fail here.
    if (n < 1 || n > 32 || text != "COM" + std::to_string(n)) return std::nullopt;
    if (valueName.rfind("\\Device\\_viDUDU_USB", 0) == 0 || valueName.rfind("\\Device\\_viDUDU2USB", 0) == 0)
        return std::nullopt;
    return n;
}

std::optional<Win9xPort> ClassifyWin9xPort(const std::optional<std::string>& portClass,
                                           const std::optional<std::string>& portName,
                                           const std::optional<std::string>& deviceDesc) {
    if (!portClass || *portClass != "Ports" || !portName) return std::nullopt;
    const std::string& p = *portName;
    if (p.size() != 4 || p.compare(0, 3, "COM") != 0 || p[3] < '1' || p[3] > '8') return std::nullopt;
    Win9xPort r;
    r.number = p[3] - '0';
    r.own = !deviceDesc || deviceDesc->rfind("_viDUDU USB", 0) == 0;
    return r;
}

PortPanel BuildPortPanel(const PortMasks& masks, uint8_t port, uint32_t dbBits, const std::string& inUseSuffix) {
    PortPanel panel;
    const uint32_t taken = masks.assigned | masks.others;
    const bool full = taken == 0xFFFFFFFFu;
    panel.checked = (port & 0x80) != 0 && !full;
    panel.checkEnabled = !full;
    if (full) return panel;
    const int own = port & 0x1F;
    for (int k = 0; k < 32; ++k) {
        const uint32_t bit = 1u << k;
        if (taken & bit) continue;
        PortEntry e{"COM" + std::to_string(k + 1), k};
        // A port in the saved mask gets no suffix, because its claim in the database can stem from
        // this configuration itself.
        if (!(masks.saved & bit) && (dbBits & bit)) e.text += inUseSuffix;
        panel.entries.push_back(e);
        // The first free port is the default until the node's own port turns up. With only COM1
        // taken and port 0x82, own is 2 and position 1, COM3, ends up selected.
        if (panel.selected < 0 || k == own) {
            if (k == own || panel.entries.size() == 1) panel.selected = static_cast<int>(panel.entries.size()) - 1;
        }
    }
    return panel;
}

std::optional<uint8_t> StoredPort(const PortMasks& masks, bool checked, int selectedIndex) {
    if ((masks.assigned | masks.others) == 0xFFFFFFFFu || selectedIndex < 0 || selectedIndex > 31)
        return std::nullopt;
    uint8_t port = static_cast<uint8_t>(selectedIndex);
    if (checked) port |= 0x80;
    return port;
}

bool WarnPortInUse(const PortMasks& masks, int k, uint32_t dbBits) {
    if (k < 0 || k > 31) return false;
    const uint32_t bit = 1u << k;
    return !(masks.saved & bit) && (dbBits & bit);
}

Win9xPlan PlanWin9xPorts(const PortMasks& masks) {
    Win9xPlan plan;
    for (int n = 1; n <= 8; ++n) {
        const uint32_t bit = 1u << (n - 1);
        const bool own = (masks.win9xOwn & bit) != 0;
        const bool assigned = (masks.assigned & bit) != 0;
        // With COM2 and COM3 in win9xOwn and COM3 and COM4 in assigned, 2 is removed, 4 is created
        // and 3 is left alone.
        if (own && !assigned) plan.remove.push_back(n);
        if (assigned && !own) plan.create.push_back(n);
    }
    return plan;
}

}  // namespace setup
