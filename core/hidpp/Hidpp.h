#pragma once
// The HID++ 2.0 codec as one include: framing, every feature the system reads
// and writes, diverting, and the naming of interfaces, mice and controls.

#include "core/hidpp/AdjustableDpi.h"
#include "core/hidpp/BatteryVoltage.h"
#include "core/hidpp/ControlNames.h"
#include "core/hidpp/DeviceName.h"
#include "core/hidpp/Discovery.h"
#include "core/hidpp/DpiRange.h"
#include "core/hidpp/ExtendedDpi.h"
#include "core/hidpp/ExtendedReportRate.h"
#include "core/hidpp/Framing.h"
#include "core/hidpp/HiResWheel.h"
#include "core/hidpp/OnboardProfiles.h"
#include "core/hidpp/ReportRate.h"
#include "core/hidpp/ReprogControls.h"
#include "core/hidpp/Root.h"
#include "core/hidpp/SmartShift.h"
#include "core/hidpp/ThumbWheel.h"
#include "core/hidpp/UnifiedBattery.h"
