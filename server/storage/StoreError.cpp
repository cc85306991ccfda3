/*
 * Maps each storage return code declared in StoreError.h to a short fixed phrase for log lines and
 * test messages. Any value outside that enum gets the default text.
 */
#include "server/storage/StoreError.h"

const char* store_error_text(int code) {
    // Every branch returns a string literal with static storage, so callers may keep the pointer,
    // and the result is never null.
    switch (code) {
        case kStoreOk:
            return "no error";
        case kStoreFailed:
            return "the command or session failed";
        case kStorePartitionRead:
            return "the shared disk could not be read";
        case kStoreOverlayFault:
            return "the overlay is at fault";
        case kStoreShortHeader:
            return "the overlay is shorter than its header";
        case kStoreBadL1:
            return "the overlay's L1 table is cut short or misplaced";
        case kStoreShortName:
            return "the overlay's backing name is cut short";
        case kStoreOtherBase:
            return "the overlay was made for another disk";
        case kStoreTooSmall:
            return "the overlay's disk size is too small";
        case kStoreFault:
            return "a fault in the block layer";
        case kStoreNoResources:
            return "out of memory or descriptors";
        case kStoreNoSpace:
            return "the overlay folder is full";
        case kStoreUnavailable:
            return "the overlay folder is missing or refuses access";
        case kStoreReadError:
            return "a read failed";
        case kStoreInUse:
            return "another program holds the overlay";
        // Values between the named codes, such as -2, -5 or any positive count, land here rather
        // than on a nearby case.
        default:
            return "unknown storage code";
    }
}
