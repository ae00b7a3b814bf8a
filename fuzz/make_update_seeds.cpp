// Writes the seed corpora of the updater's harnesses: feeds signed by the harness's release key (the
// seed 32 × 0x42), feeds refused for each reason the tests name, and archives with the entries of the
// archive tests. Not built by default:
//   g++ -std=c++20 -I tests/update fuzz/make_update_seeds.cpp -lsodium -lzstd -o /tmp/seeds && /tmp/seeds fuzz/corpus
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "tar_writer.h"

using updatetest::TarItem;

namespace {

// Binary mode keeps tar and zstd bytes unchanged, and opening truncates, so a second run replaces
// each seed. The stream creates files but not folders, so the folder in `path` must exist
// beforehand.
void put(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// sodium_bin2hex writes two lowercase digits per byte and a closing NUL, so the buffer has one
// extra place that is dropped afterwards: 64 bytes need 129 places and give 128 characters.
std::string hex(const unsigned char* bytes, std::size_t n) {
    std::string out(2 * n + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, n);
    out.pop_back();
    return out;
}

// Puts the same values into two texts: the line-based statement that is signed and the JSON that
// carries the signature. The URL stands only in the JSON, so the signature does not depend on it.
// Arguments go in unescaped and must hold no quotes or backslashes.
std::string signedFeed(const unsigned char* secret, const std::string& version, const std::string& url,
                       unsigned long size, const std::string& sha) {
    // The signature covers these exact bytes, including line order and the newline after each
    // line. Product, architecture and both times are written out again in the JSON below, so a
    // change here must be made there too.
    const std::string terms = "product orvek-menu-node\narchitecture x86_64\n";
    const std::string times = "signed 2027-01-04T12:00:00Z\nexpires 2027-01-18T12:00:00Z\n";
    const std::string statement = "orvek-menu-node release 2\n" + terms + "version " + version + "\nsize " +
                                  std::to_string(size) + "\nsha256 " + sha + "\n" + times;
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(statement.data()), statement.size(),
                         secret);
    return R"({"version":")" + version + R"(","url":")" + url + R"(","size":)" + std::to_string(size) +
           R"(,"sha256":")" + sha +
           R"(","product":"orvek-menu-node","architecture":"x86_64","signed":"2027-01-04T12:00:00Z",)"
           R"("expires":"2027-01-18T12:00:00Z","signature_v2":")" + hex(signature, sizeof signature) + R"("})";
}

}  // namespace

int main(int argc, char** argv) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result
    // counts as failure.
    if (argc != 2 || sodium_init() < 0) return 2;
    const std::string corpus = argv[1];
    unsigned char seed[crypto_sign_SEEDBYTES];
    // A fixed seed gives the same key pair on each run, and Ed25519 signatures are deterministic,
    // so regenerated feeds come out byte for byte the same.
    std::fill(std::begin(seed), std::end(seed), 0x42);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(publicKey, secret, seed);

    const std::string feeds = corpus + "/update_feed/";
    // 64 hex digits, the length of a SHA-256 digest; it is the digest of no seed archive.
    const std::string sha(64, 'a');
    put(feeds + "signed.json", signedFeed(secret, "0.2.10", "https://updates.example.org/orvek-0.2.10.tar", 4096, sha));
    put(feeds + "signed_loopback.json",
        signedFeed(secret, "1.0", "http://127.0.0.1:8443/linux/x86_64/orvek-1.0.tar", 512, std::string(64, '0')));
    // Several less usual forms in one feed: a one-part version, an IPv6 host with a port and a
    // query, a size of 512 MiB (536870912) and a digest in capitals.
    put(feeds + "signed_v6.json", signedFeed(secret, "3", "http://[::1]:9/a.tar?v=1", 536870912, std::string(64, 'F')));
    // Carries the older-style field `signature`, at full length of 128 digits, but no
    // `signature_v2`, product, architecture or times.
    put(feeds + "unsigned.json", R"({"version":"0.2","url":"https://u.example.org/a.tar","size":1,"sha256":")" + sha +
                                     R"(","signature":")" + std::string(128, '0') + R"("})");
    put(feeds + "plain_http.json", R"({"version":"0.2","url":"http://u.example.org/a.tar","size":1})");
    put(feeds + "rc_version.json", R"({"version":"0.2-rc1","url":"https://u.example.org/a.tar","size":-5})");
    put(feeds + "array.json", "[1,2]");

    const std::string archives = corpus + "/update_archive/";
    // Entries that need normalising: `share//x/./y` cleans to `share/x/y`, and modes 04755 and
    // 01777 carry set-id and sticky bits. The link `bin/a/b/up` climbs three levels from `bin/a/b`
    // and lands exactly on the top, the highest place a link may reach.
    put(archives + "tree.tar", updatetest::tarArchive({
                                   {"./", '5', "", "", 0755},
                                   {"bin", '5', "", "", 0755},
                                   {"bin/orvek-menu-node", '0', std::string(700, 'x'), "", 04755},
                                   {"lib/orvek-menu-node/orvek-alpha.json", '0', "{}", "", 0644},
                                   {"lib/libfoo.so", '2', "", "libfoo.so.1"},
                                   {"bin/tool", '2', "", "../lib/orvek-menu-node/tool"},
                                   {"bin/a/b/up", '2', "", "../../.."},
                                   {"share//x/./y", '0', "y", "", 01777},
                               }));
    // The path has 159 characters, more than the 100-byte name field of a ustar header, but it can
    // be split at the slash into 94 and 64.
    put(archives + "long_name.tar",
        updatetest::tarArchive({{"lib/" + std::string(90, 'd') + "/" + std::string(60, 'n') + ".png", '0', "png"}}));
    // `bin/out` climbs one level past the top, while `bin/tool` would end at `bin/x` yet goes up
    // after going down. The type flags 1, 3, 6 and x are a hard link, a character device, a FIFO
    // and a pax header.
    const std::vector<TarItem> refused = {
        {"/etc/passwd"},
        {"bin/../../outside"},
        {"bin/out", '2', "", "../.."},
        {"bin/abs", '2', "", "/usr/bin/env"},
        {"bin/tool", '2', "", "sub/../x"},
        {".", '2', "", "bin"},
        {"bin/hard", '1', "", "bin/orvek-menu-node"},
        {"dev/null", '3'},
        {"fifo", '6'},
        {"pax", 'x', "path=/etc/passwd\n"},
    };
    // The bad entry comes last, after a valid folder and file. The index becomes part of the file
    // name, so inserting an item mid-list renames the seeds after it.
    for (std::size_t i = 0; i < refused.size(); ++i)
        put(archives + "refused_" + std::to_string(i) + ".tar",
            updatetest::tarArchive({{"bin", '5'}, {"bin/x", '0', "x"}, refused[i]}));
    // A link, then a file written through it: refused since nothing is written through a link.
    put(archives + "through_link.tar", updatetest::tarArchive({{"lib", '2', "", "."}, {"lib/x", '0', "x"}}));
    // Links that climb and links that descend, side by side.
    put(archives + "links.tar", updatetest::tarArchive({{"bin", '5'},
                                                        {"lib", '5'},
                                                        {"bin/up", '2', "", ".."},
                                                        {"bin/down", '2', "", "../lib"},
                                                        {"bin/via", '2', "", "up/bin"},
                                                        {"lib/x", '0', "x"}}));
    // The second entry meets the path the first one used, with different content.
    put(archives + "twice.tar", updatetest::tarArchive({{"a", '0', "1"}, {"a", '0', "2"}}));

    // The compressed harness: a control byte, then a compressed file (0) or a tar it compresses (1 to 3).
    const std::string compressed = corpus + "/update_archive_zstd/";
    const std::string tree = updatetest::tarArchive({{"./", '5', "", "", 0755},
                                                     {"bin/orvek-menu-node", '0', std::string(700, 'x'), "", 0755},
                                                     {"lib/orvek-menu-node/orvek-alpha.json", '0', "{}"},
                                                     {"lib/libfoo.so", '2', "", "libfoo.so.1"}});
    // The zero byte is built with a count because a "\0" literal would be read as an empty string
    // and the control byte would be lost.
    put(compressed + "frame.bin", std::string(1, '\0') + updatetest::compressed(tree));
    put(compressed + "frame_window.bin", std::string(1, '\0') + updatetest::compressed(tree, 3, 20));
    // Two compressed frames back to back. The cut at 1536 falls inside the 700-byte file: after
    // two headers of 512 bytes, 512 bytes of its content are in the first frame and 188 in the
    // second.
    put(compressed + "frames.bin", std::string(1, '\0') + updatetest::compressed(tree.substr(0, 1536)) +
                                       updatetest::compressed(tree.substr(1536)));
    put(compressed + "tree.bin", "\x01" + tree);
    put(compressed + "tree_cut.bin", "\x42" + tree);
    put(compressed + "tree_trailing.bin", "\x07" + tree);
    // `bin/via` passes through the link `bin/up`, and `lib/x` has no entry for its folder `lib`.
    put(compressed + "links.bin", "\x05" + updatetest::tarArchive({{"bin", '5'},
                                                                    {"bin/up", '2', "", ".."},
                                                                    {"bin/via", '2', "", "up/bin"},
                                                                    {"lib/x", '0', "x"}}));
    put(compressed + "refused.bin", "\x01" + updatetest::tarArchive({{"bin", '5'}, {"bin/out", '2', "", "../.."}}));
    // The eight extra bytes are less than a 512-byte tar block.
    put(compressed + "after_end.bin", "\x01" + tree + "trailing");
    return 0;
}
