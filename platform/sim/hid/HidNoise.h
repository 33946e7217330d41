#pragma once
// Reports an interface sends besides its answers, and forms its answers take,
// as real receivers and other HID++ software on the same device produce them.
// Each extra report comes just before the answer it copies and never answers
// the request.

namespace kestrilo::platform::sim {

struct HidNoise {
    bool otherDevice = false;      // a copy for another device index
    bool otherFunction = false;    // a copy for another function of the same feature
    bool otherSoftwareId = false;  // a copy for another program's software id
    bool longReports = false;      // every report padded to 64 bytes
    bool withoutReportId = false;  // every report delivered without its leading report id

    friend bool operator==(const HidNoise&, const HidNoise&) = default;
};

}  // namespace kestrilo::platform::sim
