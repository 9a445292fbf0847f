/*
 * Fills sixteen bytes from getrandom and writes them as lowercase hex, either in the dashed UUID
 * layout or as one unbroken run of 32 digits.
 */
#include "randomtext.h"

#include <sys/random.h>

#include <cstdio>

namespace talvora::alpaca {

namespace {

bool randomBytes(unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // getrandom may hand over fewer bytes than asked, so each round continues behind those
        // already got.
        const ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

}  // namespace

std::string randomUuid() {
    unsigned char b[16] = {};
    randomBytes(b, sizeof b);
    // Version and variant bits overwrite random ones: 0xff becomes 0x4f here and 0xbf in byte 8.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    // 32 digits, 4 dashes and the closing null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string randomToken() {
    unsigned char b[16] = {};
    randomBytes(b, sizeof b);
    static const char kHex[] = "0123456789abcdef";
    std::string text(32, '0');
    for (std::size_t i = 0; i < sizeof b; ++i) {
        text[2 * i] = kHex[b[i] >> 4];
        text[2 * i + 1] = kHex[b[i] & 0x0f];
    }
    return text;
}

}  // namespace talvora::alpaca
