/*
 * Works out which modems the driver offers, how their ids read on screen and under which name one
 * is opened. The lists come through the ModemTables interface, so nothing here needs a window or
 * the library itself. Both table walks reuse one Modem record, so what a function hands back is a
 * copy made before the next table call. No state is kept between calls.
 */
#include "DriverConfigRules.h"

#include <cstdio>

namespace page::driverconfig {

namespace {

bool Listed(const std::vector<Modem>& list, uint32_t id) {
    for (const Modem& m : list)
        if (m.id == id) return true;
    return false;
}

}  // namespace

std::vector<Modem> MergedList(ModemTables& tables) {
    std::vector<Modem> list;
    Modem m;
    for (int rc = tables.Attached(kFirstAttached, m); rc == 0; rc = tables.Attached(kNextAttached, m)) {
        // A present value of 2 passes too, here and in Usable, since the test is against 0.
        if (m.present != 0) list.push_back(m);
    }
    for (unsigned n = 0; n <= kLastConfiguration; ++n) {
        if (tables.Configured(static_cast<uint8_t>(n), m) != 0) break;
        if (m.kind == 0) continue;  // an empty slot
        // An id both attached and configured is listed once: attached 5 and 9 with configured 9
        // and 12 give 5, 9, 12. Ids alone are compared, not kinds.
        if (!Listed(list, m.id)) list.push_back(m);
    }
    return list;
}

std::optional<Modem> FindModem(ModemTables& tables, uint32_t id) {
    Modem m;
    for (int rc = tables.Attached(kFirstAttached, m); rc == 0; rc = tables.Attached(kNextAttached, m)) {
        // Present is not tested, so an attached record that MergedList leaves out can still be
        // found.
        if (m.kind != 0 && m.id == id) return m;
    }
    for (unsigned n = 0; n <= kLastConfiguration; ++n) {
        if (tables.Configured(static_cast<uint8_t>(n), m) != 0) break;
        if (m.kind != 0 && m.id == id) return m;
    }
    return std::nullopt;
}

bool Usable(const Modem& modem) { return modem.present != 0 && modem.inUse == 0; }

std::wstring IdText(uint8_t kind, uint32_t id) {
    wchar_t text[24];
    // Bit 31 picks the split: 0x80010002 reads 8001-0002, while 0x12345678 reads 12-345678.
    if (kind == kDrimvaleUsb && (id & 0x80000000u))
        std::swprintf(text, 24, L"%04X-%04X", static_cast<unsigned>(id >> 16), static_cast<unsigned>(id & 0xFFFF));
    else if (kind == kDrimvaleUsb)
        std::swprintf(text, 24, L"%02X-%06X", static_cast<unsigned>(id >> 24), static_cast<unsigned>(id & 0xFFFFFF));
    else
        std::swprintf(text, 24, L"%04X", static_cast<unsigned>(id));
    return text;
}

std::string OpenName(uint8_t kind, uint32_t id) {
    char text[50] = {};
    switch (kind) {
        case 1: std::snprintf(text, sizeof text, "qxVKT USB: %04X", static_cast<unsigned>(id)); break;
        case 4:
            std::snprintf(text, sizeof text, "the Kelo Stick: %02X-%06X", static_cast<unsigned>(id >> 24),
                          static_cast<unsigned>(id & 0xFFFFFF));
            break;
        case 5: std::snprintf(text, sizeof text, "the Kelo Drimvale: COM%u", static_cast<unsigned>(id)); break;
        case kDrimvaleUsb:
            if (id & 0x80000000u)
                std::snprintf(text, sizeof text, "the Kelo Drimvale: %04X-%04X", static_cast<unsigned>(id >> 16),
                              static_cast<unsigned>(id & 0xFFFF));
            else
                std::snprintf(text, sizeof text, "the Kelo Drimvale: %02X-%06X", static_cast<unsigned>(id >> 24),
                              static_cast<unsigned>(id & 0xFFFFFF));
            break;
        // The zeroed buffer gives an empty name here, which is how ServesDtm recognises a kind it
        // must refuse.
        default: break;
    }
    return text;
}

bool Locked(long dtmState, bool lockedFlag, bool editable) {
    switch (dtmState) {
        case 2:
        case 3:
        case 9:
        case 10:
        case 11:
        case 12: return true;
        // Outside the listed states the page's flag and the edit permission decide.
        default: return lockedFlag || !editable;
    }
}

bool ServesDtm(const Modem& modem) { return !OpenName(modem.kind, modem.id).empty(); }

}  // namespace page::driverconfig
