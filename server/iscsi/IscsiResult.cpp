/*
 * Maps each iscsi_result code to a fixed log text, with one generic text for any other integer.
 */
#include "server/iscsi/IscsiResult.h"

const char* iscsi_strerror(int code) {
    switch (code) {
        case kIscsiOk:
            return "ok";
        case kIscsiBadField:
            return "a reserved or fixed header field is wrong";
        case kIscsiFailed:
            return "malformed or unusable input";
        case kIscsiAuthFailed:
            return "authentication failed";
        default:
            return "unknown iSCSI result";
    }
}
