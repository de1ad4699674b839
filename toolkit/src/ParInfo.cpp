/*
 * Builds and copies the record that describes one parameter. The constructor brings the values and
 * limits to the declared type, then settles the name, and last the label, which may depend on the
 * name.
 */
#include "ParInfo.h"

#include "../../platform/com/VariantChange.h"
#include "ModuleStrings.h"

namespace {

// A null BSTR and one of length zero both count as empty.
bool IsEmptyText(const com::Bstr& b) { return b.get() == nullptr || SysStringLen(b.get()) == 0; }

}  // namespace

// The device value starts as a copy of the default, not of the current value.
ParInfo::ParInfo(ULONG parClass_, ULONG id_, const VARIANT& address_, BSTR name_, ULONG nameResId_,
                 VARTYPE valueType_, const VARIANT& lowerLimit_, const VARIANT& upperLimit_,
                 const VARIANT& defaultValue_, const VARIANT& value_, LONG persistent_, ULONG flags_,
                 ULONG accessLevel_, ULONG secondLevel_, BSTR unit_, ULONG optionWord_, BSTR description_,
                 USHORT checkKind_, const VARIANT& enumList_, const VARIANT& numberWord_,
                 const VARIANT& expression_, ParamHook hook5_, ParamHook hook1_, ParamHook hook3_,
                 ParamHook hook6_, ParamHook hook2_, ParamHook hook4_, BSTR label_, LONG spare_,
                 const VARIANT& extraValue_, const VARIANT& privateProperties_)
    : parClass(parClass_),
      id(id_),
      label(com::Bstr::CopyOf(label_)),
      address(address_),
      name(com::Bstr::CopyOf(name_)),
      nameResId(nameResId_),
      description(com::Bstr::CopyOf(description_)),
      valueType(valueType_),
      checkKind(checkKind_),
      lowerLimit(lowerLimit_),
      upperLimit(upperLimit_),
      defaultValue(defaultValue_),
      value(value_),
      deviceValue(defaultValue_),
      enumList(enumList_),
      persistent(persistent_),
      flags(flags_),
      accessLevel(accessLevel_),
      secondLevel(secondLevel_),
      unit(com::Bstr::CopyOf(unit_)),
      optionWord(optionWord_),
      numberWord(numberWord_),
      expression(expression_),
      hook5(hook5_),
      hook1(hook1_),
      hook3(hook3_),
      hook6(hook6_),
      hook2(hook2_),
      hook4(hook4_),
      spare(spare_),
      extraValue(extraValue_),
      privateProperties(privateProperties_) {
    // Values that cannot take the type are left empty; limits keep theirs.
    for (com::Variant* v : {&value, &deviceValue, &defaultValue})
        if (FAILED(com::ChangeType(v, v, 0, valueType))) v->Clear();
    // A failed conversion is ignored here, so a limit may have a type other than valueType; check
    // its vt before reading it.
    for (com::Variant* v : {&lowerLimit, &upperLimit}) com::ChangeType(v, v, 0, valueType);

    // A nonempty module string replaces the name passed in. If none is loaded, the passed name
    // stays.
    if (nameResId != 0) {
        std::string text = LoadModuleStringA(nameResId);
        if (!text.empty()) name = com::Bstr::FromAnsi(text.c_str());
    }
    // Must follow the name lookup, so that an empty label takes the final name.
    if (IsEmptyText(label) && !IsEmptyText(name)) label = name;
}

// Copies first and then moves, so an exception while copying leaves this object unchanged. The
// move assignment must stay declared: without it the inner assignment would call this operator
// again without end.
ParInfo& ParInfo::operator=(const ParInfo& o) {
    if (this != &o) {
        ParInfo copy(o);
        *this = std::move(copy);
    }
    return *this;
}
