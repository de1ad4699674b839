// The parameter handler's map from parameter id to description, in
// ascending id order; the map owns its records.
#pragma once

#include <map>

#include "ParInfo.h"

class CParamCollection {
public:
    virtual ~CParamCollection() = default;

    std::map<ULONG, ParInfo> m_map;
};
