// Return codes of the PDU codec (Iscsi.h) and the negotiation engine
// (Parameters.h), and their names for the log.
#pragma once

enum iscsi_result : int {
    kIscsiOk = 0,
    // Decoders: the opcode or a reserved or fixed field is wrong; the field
    // was printed ("Bad ...") and later checks skipped.
    kIscsiBadField = 1,
    // Decoders: a field that makes the PDU unusable (per decoder). The
    // negotiation engine: malformed or over-long text, a value out of range,
    // the answer buffer full, no memory.
    kIscsiFailed = -1,
    // The negotiation engine: the initiator failed CHAP authentication.
    kIscsiAuthFailed = -2,
};

// Plain words for a code above ("authentication failed", ...); "unknown
// iSCSI result" for any other value. Never null; thread-safe.
const char* iscsi_strerror(int code);
