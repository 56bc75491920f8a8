// src/identity: site file, environment, PRINCIPAL, COMPONENT_ID, random ids.
//
// Includes src/common only.
//
// This header: PRINCIPAL and COMPONENT_ID, the identity this process
// reports under, each computed on its first use and fixed for the rest of
// the process; and the sensor id, the same constant everywhere it appears.
#pragma once

#include <cstdint>
#include <string>

namespace tervin {

// What tervin_get_sensor_id reports and the startup record carries as
// "sensor_id".
inline constexpr std::int64_t kSensorId = 1;

// The principal ("principal" in the site file, else $VLM_PRINCIPAL), or
// null when neither gives a non-empty value. Never empty when present.
const std::string *principal();

// The component id ("component_id" in the site file, else
// $VLM_COMPONENT_ID), else "<policy hint>/<random version-4 UUID>" with the
// hint from "policy_hint" / $TERVIN_POLICY_HINT or "default". Never empty.
// Generating it stops the process when no random bytes can be had.
const std::string &component_id();

}  // namespace tervin
