#include "server/target/TargetResult.h"

#include <cstdio>

const char* target_strerror(int code) {
    switch (code) {
        case kTgtOk:
            return "ok";
        case kTgtSessionEnd:
            return "the session ended";
        case kTgtAborted:
            return "the command was aborted by task management";
        case kTgtTimedOut:
            return "the wait ran out";
        default:
            break;
    }
    thread_local char text[48];
    std::snprintf(text, sizeof text, code > 0 ? "device status %d" : "storage failure %d", code);
    return text;
}
