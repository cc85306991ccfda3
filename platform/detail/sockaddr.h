// IPv4/IPv6 socket address conversions, the same on every system once the
// socket headers are in.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

namespace plat::detail {

// The address as the plat functions carry it: the first byte of the dotted
// form in the low byte (s_addr is in network order).
inline uint32_t to_plat_addr(const in_addr& a) {
    const auto* b = reinterpret_cast<const uint8_t*>(&a.s_addr);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// *sa for a dotted IPv4 address (empty or null: any address) and port;
// false when address is not one.
inline bool ipv4_sockaddr(const char* address, uint16_t port, sockaddr_in* sa) {
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    if (address == nullptr || address[0] == 0) {
        sa->sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    return inet_pton(AF_INET, address, &sa->sin_addr) == 1;
}

// Whether text is an IPv4 or an IPv6 address; *ipv6 (when given) says which.
inline bool ip_address_text(const std::string& text, bool* ipv6) {
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
        if (ipv6) *ipv6 = false;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
        if (ipv6) *ipv6 = true;
        return true;
    }
    return false;
}

// The text and port of an IPv4 or IPv6 socket address; an IPv4-mapped IPv6
// address reads as the plain IPv4 one. False for any other family.
inline bool sockaddr_text(const sockaddr_storage& ss, std::string* address, uint16_t* port) {
    char buf[INET6_ADDRSTRLEN] = {0};
    uint16_t p = 0;
    if (ss.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        p = ntohs(a->sin_port);
    } else if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr))
            inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
        else
            inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        p = ntohs(a->sin6_port);
    } else {
        return false;
    }
    if (address) *address = buf;
    if (port) *port = p;
    return true;
}

}  // namespace plat::detail
