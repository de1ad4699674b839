// Which COM ports a USB modem may take: the masks of the main dialog and
// the rules of the scans that fill them. Bit n - 1 stands for COMn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace setup {

struct PortMasks {
    uint32_t others = 0;    // used by devices that are not USB modems of this configuration
    uint32_t assigned = 0;  // taken by configured USB modems except the one shown
    uint32_t saved = 0;     // as loaded or last applied
    uint8_t win9xOwn = 0;   // Windows 9x entries COM1 to COM8 of the modem driver
};

// A SERIALCOMM value that claims COMn for another device: n, else nothing
// (not REG_SZ, not "COM1" to "COM32" exactly, or a port of the USB modem drivers).
std::optional<int> SerialCommPort(const std::string& valueName, uint32_t type, const std::vector<uint8_t>& data);

// A Windows 9x device key: whose port it is. Nothing when it is no port
// entry "COM1" to "COM8".
struct Win9xPort {
    int number = 0;
    bool own = false;  // the modem driver's (or without description)
};
std::optional<Win9xPort> ClassifyWin9xPort(const std::optional<std::string>& portClass,
                                           const std::optional<std::string>& portName,
                                           const std::optional<std::string>& deviceDesc);

// The COM port controls of a USB modem's panel.
struct PortEntry {
    std::string text;
    int index = 0;  // k: COM(k + 1)
};
struct PortPanel {
    bool checked = false;
    bool checkEnabled = false;
    std::vector<PortEntry> entries;
    int selected = -1;  // entry position
};
// `port` is the node's port; masks.assigned no longer holds it. dbBits is
// the COM port database's claim bitmap of COM1 to COM32.
PortPanel BuildPortPanel(const PortMasks& masks, uint8_t port, uint32_t dbBits, const std::string& inUseSuffix);

// The port kept when the panel is stored, or nothing when every port is taken.
// checked: the check box; selectedIndex: the selected entry's k (or -1).
std::optional<uint8_t> StoredPort(const PortMasks& masks, bool checked, int selectedIndex);

// Whether picking port k warrants the "in use" warning.
bool WarnPortInUse(const PortMasks& masks, int k, uint32_t dbBits);

// The Windows 9x entries to delete and to create at apply (port numbers 1 to 8).
struct Win9xPlan {
    std::vector<int> remove;
    std::vector<int> create;
};
Win9xPlan PlanWin9xPorts(const PortMasks& masks);

}  // namespace setup
