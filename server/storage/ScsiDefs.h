// Named SCSI values (SPC-4, SBC-3) shared by the disk emulation and the
// session engine: operation codes, status codes, sense keys, additional sense
// codes with their qualifiers, VPD and mode page codes.
#pragma once

#include <cstdint>

namespace scsi {

// Operation codes.
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kRead6 = 0x08;
constexpr uint8_t kWrite6 = 0x0A;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kPreventAllowMediumRemoval = 0x1E;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kVerify16 = 0x8F;
constexpr uint8_t kServiceActionIn16 = 0x9E;  // READ CAPACITY(16) with service action 0x10
constexpr uint8_t kReadCapacity16Action = 0x10;
constexpr uint8_t kReportLuns = 0xA0;

// Status codes.
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;

// Sense keys.
constexpr uint8_t kNoSense = 0x00;
constexpr uint8_t kNotReady = 0x02;
constexpr uint8_t kMediumError = 0x03;
constexpr uint8_t kHardwareError = 0x04;
constexpr uint8_t kIllegalRequest = 0x05;
constexpr uint8_t kAbortedCommand = 0x0B;
constexpr uint8_t kMiscompare = 0x0E;

// Additional sense code and qualifier.
struct asc_pair {
    uint8_t asc;
    uint8_t ascq;
};
constexpr asc_pair kNoAdditionalSense{0x00, 0x00};
constexpr asc_pair kLunNotReadyManualIntervention{0x04, 0x03};
constexpr asc_pair kLunNotReadyOperationInProgress{0x04, 0x07};
constexpr asc_pair kWriteError{0x0C, 0x00};
constexpr asc_pair kUnrecoveredReadError{0x11, 0x00};
constexpr asc_pair kMiscompareDuringVerify{0x1D, 0x00};
constexpr asc_pair kInvalidOpcode{0x20, 0x00};
constexpr asc_pair kLbaOutOfRange{0x21, 0x00};
constexpr asc_pair kInvalidFieldInCdb{0x24, 0x00};
constexpr asc_pair kLunNotSupported{0x25, 0x00};
constexpr asc_pair kInternalTargetFailure{0x44, 0x00};
constexpr asc_pair kProtocolServiceCrcError{0x47, 0x05};
constexpr asc_pair kInsufficientResources{0x55, 0x03};

// Fixed-format sense data, current error.
constexpr uint8_t kFixedSenseCurrent = 0x70;
constexpr uint32_t kFixedSenseLength = 18;

// Vital product data pages.
constexpr uint8_t kVpdSupportedPages = 0x00;
constexpr uint8_t kVpdUnitSerialNumber = 0x80;
constexpr uint8_t kVpdDeviceIdentification = 0x83;
constexpr uint8_t kVpdBlockLimits = 0xB0;

// Mode pages.
constexpr uint8_t kModePageNone = 0x00;
constexpr uint8_t kModePageDisconnect = 0x02;
constexpr uint8_t kModePageFormat = 0x03;
constexpr uint8_t kModePageRigidGeometry = 0x04;
constexpr uint8_t kModePageCaching = 0x08;
constexpr uint8_t kModePageControl = 0x0A;
constexpr uint8_t kModePageInformationalExceptions = 0x1C;
constexpr uint8_t kModePageAll = 0x3F;

}  // namespace scsi
