#pragma once
// Writes ustar archives byte by byte, so that a test can make any entry, the ones a real tar refuses
// to write included, and compresses them as releases are.
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace updatetest {

struct TarItem {
    TarItem(std::string p, char t = '0', std::string c = {}, std::string l = {}, unsigned m = 0644)
        : path(std::move(p)), type(t), content(std::move(c)), link(std::move(l)), mode(m) {}
    std::string path;
    char type = '0';  // '0' file, '5' folder, '2' symlink, '1' hard link, '3' character device…
    std::string content;
    std::string link;
    unsigned mode = 0644;
};

inline std::string tarHeader(const TarItem& item) {
    std::string h(512, '\0');
    auto put = [&h](std::size_t offset, const std::string& text) { std::memcpy(&h[offset], text.data(), text.size()); };
    auto octal = [](unsigned long long value, int width) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%0*llo", width - 1, value);
        return std::string(buffer);
    };
    std::string name = item.path;
    if (name.size() > 100) {
        const std::size_t split = name.rfind('/', 155);
        put(345, name.substr(0, split));
        name = name.substr(split + 1);
    }
    put(0, name);
    put(100, octal(item.mode, 8));
    put(108, octal(1000, 8));
    put(116, octal(1000, 8));
    put(124, octal(item.type == '0' ? item.content.size() : 0, 12));
    put(136, octal(0, 12));
    h[156] = item.type;
    put(157, item.link);
    put(257, std::string("ustar\0" "00", 8));
    put(148, "        ");
    unsigned long sum = 0;
    for (unsigned char c : h) sum += c;
    put(148, octal(sum, 7));
    return h;
}

inline std::string tarArchive(const std::vector<TarItem>& items) {
    std::string out;
    for (const TarItem& item : items) {
        out += tarHeader(item);
        if (item.type == '0') {
            out += item.content;
            out.append((512 - item.content.size() % 512) % 512, '\0');
        }
    }
    out.append(1024, '\0');
    return out;
}

// `bytes` as one zstd frame with a checksum. With a window log, the frame is written as a stream of
// unknown size, so that its header asks for that window however small the content is.
inline std::string compressed(const std::string& bytes, int level = 19, int windowLog = 0) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    if (windowLog != 0) ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    std::string out(ZSTD_compressBound(bytes.size()) + 64, '\0');
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    // A first call that is not the end leaves the content size out of the frame's header.
    if (windowLog != 0) ZSTD_compressStream2(context, &output, &input, ZSTD_e_continue);
    for (std::size_t left = 1; left != 0 && !ZSTD_isError(left);)
        left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    out.resize(output.pos);
    return out;
}

}  // namespace updatetest
