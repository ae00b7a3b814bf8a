// Applying deltas made by hand, as a misused release key or a broken release tool could make them:
// each is refused before anything outside the staging folder is touched, and the staging folder goes.
#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>

#include "linux/update/delta_files.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek::update;
using namespace orvek::updater;

// Makes one zstd frame of content. With a reference, the frame may copy from those bytes, and
// reading it back takes the same reference.
std::string frame(const std::string& content, const std::string& reference = {}) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    // The context keeps a pointer to the reference, not a copy, and for the next frame only, so
    // the bytes must live until ZSTD_compress2 returns.
    if (!reference.empty()) ZSTD_CCtx_refPrefix(context, reference.data(), reference.size());
    std::string out(ZSTD_compressBound(content.size()), '\0');
    out.resize(ZSTD_compress2(context, out.data(), out.size(), content.data(), content.size()));
    ZSTD_freeCCtx(context);
    return out;
}

// Bytes that do not compress, so that a patch can only be read with its reference.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    // The fixed seed gives the same bytes on every call, so noise(5000) can be called again
    // wherever the old file's content is needed. The top byte is taken because the low bits of
    // such a generator repeat quickly.
    unsigned state = 12345;
    for (char& byte : bytes) byte = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

// Builds the manifest line of one file, its fields split by tabs and its size taken from content.
// In how, w means a whole frame, p a patch on the old file at the same path and s that old file
// unchanged; offset and length select the piece of the payload.
std::string shaLine(const std::string& path, const std::string& content, const char* how, std::size_t offset,
                    std::size_t length) {
    return "f\t-\t" + std::to_string(content.size()) + "\t" + std::string(64, '0') + "\t" + path + "\t" + how + "\t" +
           std::to_string(offset) + "\t" + std::to_string(length) + "\n";
}

// Puts the old tree, the staging path and a file named outside next to each other in one temporary
// folder. From staging, ../outside is that file, so its content tells whether a delta got out.
// Staging itself is not created here.
struct DeltaApply : ::testing::Test {
    DeltaApply() {
        fs::create_directories(old + "/lib");
        itest::writeFile(old + "/lib/data", noise(5000));
        itest::writeFile(tmp / "outside", "mine\n");
    }
    // Applies `manifest` and `payload` as a delta whose header agrees with what it is checked against.
    orvek::Status apply(const std::string& manifest, const std::string& payload) {
        // Version and total size match the Delta filled in below, so a refusal has to come from
        // the manifest or the payload.
        DeltaHeader header{"0.2.0", {}, "0.1.0", {}, manifest.size()};
        const std::string bytes = deltaHeaderText(header) + manifest + payload;
        itest::writeFile(tmp / "delta", bytes);
        Delta delta;
        delta.from = "0.1.0";
        delta.size = bytes.size();
        return applyDelta(tmp / "delta", delta, old, staging);
    }
    // Must stay declared before old and staging, whose initialisers use it.
    itest::TempDir tmp;
    std::string old = tmp / "old";
    std::string staging = tmp / "staging";
};

TEST_F(DeltaApply, RefusesWhatNoReleaseToolMakes) {
    const std::string content = noise(5000) + "changed";
    // Made against the same bytes as lib/data in the old tree, so it can be read with that file as
    // its reference.
    const std::string patch = frame(content, noise(5000));
    const std::string whole = frame("new\n");
    struct Case {
        const char* name;
        std::string manifest;
        std::string payload;
        const char* says;
    };
    // Offset 1 with the full length ends one byte past the payload, and listing "ne" promises 2
    // bytes where the frame holds 4. In the first case lib points to .., so lib/outside would be
    // the neighbouring file. The last case has a patch that fits its old file and is refused over
    // the tree as a whole.
    const Case cases[] = {
        {"a file through a link in the tree",
         "l\tlib\t..\n" + shaLine("lib/outside", "new\n", "w", 0, whole.size()), whole, "leads out of the tree"},
        {"a file through a link that stays inside", "d\ta\nl\ta/b\t.\n" + shaLine("a/b/c", "new\n", "w", 0, whole.size()),
         whole, "cannot"},
        {"a path out of the tree", shaLine("../outside", "new\n", "w", 0, whole.size()), whole, "leads out of the tree"},
        {"an absolute path", shaLine("/tmp/x", "new\n", "w", 0, whole.size()), whole, "absolute path"},
        {"a name listed twice", shaLine("x", "new\n", "w", 0, whole.size()) + shaLine("x", "new\n", "w", 0, whole.size()),
         whole, "not in order"},
        {"a piece beyond the payload", shaLine("x", "new\n", "w", 1, whole.size()), whole, "damaged"},
        {"a cut frame", shaLine("x", "new\n", "w", 0, whole.size() - 1), whole, "not one whole compressed frame"},
        {"two frames", shaLine("x", "new\n", "w", 0, 2 * whole.size()), whole + whole, "not one whole compressed frame"},
        {"more bytes than listed", shaLine("x", "ne", "w", 0, whole.size()), whole, "does not make a file of the listed size"},
        {"a patch against another file", shaLine("lib/other", content, "p", 0, patch.size()), patch, "cannot be read"},
        {"the same file that is not there", shaLine("lib/missing", "x", "s", 0, 0), "", "cannot be read"},
        {"a patch read without its reference", shaLine("x", content, "w", 0, patch.size()), patch, "damaged"},
        {"an unknown source", shaLine("x", "new\n", "q", 0, whole.size()), whole, "damaged"},
        {"a tree that is not the one signed", shaLine("lib/data", content, "p", 0, patch.size()), patch,
         "not the release it was signed for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const orvek::Status applied = apply(c.manifest, c.payload);
        ASSERT_FALSE(applied.ok());
        EXPECT_NE(applied.error().description.find(c.says), std::string::npos) << applied.error().description;
        // Whatever the refusal, staging must be gone, and the neighbouring file and the old tree's
        // file must be as they were.
        EXPECT_FALSE(fs::exists(staging));
        EXPECT_EQ(itest::readFile(tmp / "outside"), "mine\n");
        EXPECT_EQ(itest::readFile(old + "/lib/data"), noise(5000));
    }
}

// Does without apply(), which makes the header and the Delta agree; here they differ in one
// respect at a time.
TEST_F(DeltaApply, RefusesADeltaThatIsNotTheOneSigned) {
    DeltaHeader header{"0.2.0", {}, "0.1.0", {}, 0};
    const std::string bytes = deltaHeaderText(header);
    itest::writeFile(tmp / "delta", bytes);
    Delta delta;
    delta.from = "0.0.9";
    delta.size = bytes.size();
    const orvek::Status applied = applyDelta(tmp / "delta", delta, old, staging);
    ASSERT_FALSE(applied.ok());
    EXPECT_EQ(applied.error().description, "it is not the delta its signed statement describes");
    // The version now agrees, which leaves the size, one byte too large, as the reason to refuse.
    delta.from = "0.1.0";
    delta.size = bytes.size() + 1;
    EXPECT_FALSE(applyDelta(tmp / "delta", delta, old, staging).ok()) << "a size other than the one signed";
    itest::writeFile(tmp / "delta", "orvek-menu-node delta 2\n");
    // The text written above is 24 bytes long, so the size agrees and the refusal is about the
    // text itself.
    delta.size = 24;
    EXPECT_EQ(applyDelta(tmp / "delta", delta, old, staging).error().description, "it is not a delta of Orvek Node");
    EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
