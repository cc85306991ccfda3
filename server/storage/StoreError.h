// Return codes of the storage layer (device, Block, Block_qcow): 0 or a
// count for success, one of these for a failure. No OS header here.
#pragma once

enum store_error : int {
    kStoreOk = 0,
    // A fault caught, a failed data transfer of a WRITE, a READ that cannot
    // be served, or an ending connection of the same client that did not let
    // go of the overlay in time. Ends the session; the overlay is kept.
    kStoreFailed = -1,
    kStorePartitionRead = -3,  // the shared disk could not be read: the command fails
    // The overlay itself is at fault: a write into it failed, or a table
    // points where it must not. Ends the session; the overlay starts afresh.
    kStoreOverlayFault = -4,
    // What an overlay file that does not check out holds (qcow_openStart);
    // the block layer starts such a file afresh, once.
    kStoreShortHeader = -6,  // shorter than its 32-byte header
    kStoreBadL1 = -9,        // the L1 table is cut short or lies over the header
    kStoreShortName = -13,   // the backing name is cut short
    kStoreOtherBase = -14,   // made for another partition (or a name past 255 bytes)
    kStoreTooSmall = -15,    // a disk size of 0 or 1 byte
    kStoreFault = -16,       // a fault caught in the block layer's read path: the command fails
    // Failures that are not the overlay's fault. The command that meets one
    // ends with CHECK CONDITION and the overlay file stays exactly as it was,
    // so the client's next command or connection finds its writes.
    kStoreNoResources = -30,  // out of memory or of descriptors
    kStoreNoSpace = -31,      // the overlay folder is full
    kStoreUnavailable = -32,  // the overlay folder is missing or refuses access
    kStoreReadError = -33,    // a read of the partition or of the overlay failed
    kStoreInUse = -34,        // another program (an overlay tool) holds the overlay's file lock
};

// True for kStoreNoResources .. kStoreInUse: the failures that leave the
// overlay as it is and end only the command.
inline bool store_failure_is_transient(int code) {
    return code <= kStoreNoResources && code >= kStoreInUse;
}

// The meaning of a storage code in a few words ("the overlay folder is
// full"), for log lines and test messages; "unknown storage code" for any
// other value. Never null; the text is static.
const char* store_error_text(int code);
