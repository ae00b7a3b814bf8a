/*
 * Runs the announcement key against a real temporary folder: creating it, loading it and signing
 * with it. A test puts something at the key's path or leaves it free, calls loadAnnouncementKey on
 * the data folder, and compares the outcome with what then lies on disk. Snapshots taken before
 * and after a call show whether an entry was touched, and a sorted listing shows whether an extra
 * file stayed behind. One test calls writeFileAtomically directly, because the name being taken
 * just before the new file lands cannot be timed through the loader.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "directory/announcement_key.h"
#include "common/data_files.h"
#include "common/hex.h"
#include "directory/announcement_rules.h"
#include "platform/files.h"

namespace orvek {
namespace {

// Takes two digits at a time, so "af82" becomes the bytes 0xaf and 0x82. An empty text gives no
// bytes, which the first RFC vector relies on for its message.
std::vector<unsigned char> fromHex(const std::string& text) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Everything about an entry that "left as it is" covers: its kind, mode, size, bytes or link target.
struct Snapshot {
    mode_t mode = 0;
    off_t size = 0;
    std::string content;
    std::string target;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// lstat describes a link itself and not its target, so a link replaced by a file shows up as a
// change. A missing entry gives the default snapshot, whose mode of 0 equals that of no real
// entry, since a real mode also carries the file type.
Snapshot snapshotOf(const std::string& path) {
    Snapshot s;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return s;
    s.mode = st.st_mode;
    s.size = st.st_size;
    // Only regular files are opened, because opening a FIFO for reading would wait for a writer. A
    // file without the owner's read bit keeps an empty content here and is compared by its mode
    // and size.
    if (S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        s.content = out.str();
    }
    if (S_ISLNK(st.st_mode)) s.target = std::filesystem::read_symlink(path).string();
    return s;
}

// O_EXCL makes this fail when the name is taken, so a caller clears the path first. The assertions
// return from this helper only: the test that called it is marked as failed but runs on.
void writeBytes(const std::string& path, const std::string& bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The mode given to open() is cut down by the umask, while fchmod sets it exactly. It also
    // works for 0000, as the descriptor is already open for writing.
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
}

class AnnouncementKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/orvek-key-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        data = root + "/data";
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    }
    // A test may leave the folder at 0500, where an unprivileged user cannot remove entries, so
    // the write permission comes back before the removal.
    void TearDown() override {
        ::chmod(data.c_str(), 0700);
        std::filesystem::remove_all(root);
    }
    // The iterator's order is unspecified, hence the sort. It also yields names that begin with a
    // dot, so a hidden temporary file would be seen.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(data)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string keyPath() const { return data + "/" + announcementKeyFile; }

    std::string root;
    std::string data;
};

// RFC 8032, section 7.1, tests 1 to 3: whatever verifies Ed25519 must accept what we produce.
TEST_F(AnnouncementKeyTest, KeyFileHoldsTheRfc8032PrivateKey) {
    struct Vector {
        const char* secret;
        const char* publicKey;
        const char* message;
        const char* signature;
    };
    const Vector vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
         "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
         "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
         "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const Vector& v : vectors) {
        // The vectors share one path, and writeBytes refuses an existing file.
        std::filesystem::remove(keyPath());
        const std::vector<unsigned char> secret = fromHex(v.secret);
        // The file holds the 32 raw bytes of the secret, not its 64 hex digits.
        writeBytes(keyPath(), std::string(secret.begin(), secret.end()), 0600);

        Result<std::unique_ptr<AnnouncementKey>> key = loadAnnouncementKey(data);
        ASSERT_TRUE(key.ok()) << v.secret;
        EXPECT_EQ(hex((*key)->publicKey()), v.publicKey);
        const std::vector<unsigned char> message = fromHex(v.message);
        // The first vector has an empty message, so this view can have the size 0 and must still
        // be signed.
        const std::optional<AnnouncementKey::Signature> signature =
            (*key)->sign(std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
        ASSERT_TRUE(signature);
        // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes,
        // so an exact comparison is possible.
        EXPECT_EQ(hex(*signature), v.signature);
    }
}

TEST_F(AnnouncementKeyTest, NewKeyIsAPrivateFileOfThirtyTwoBytesWhateverTheUmask) {
    // The mask 0277 is the telling one: a file created with 0600 under it would end up as 0400, so
    // the exact mode has to be set after creation.
    for (mode_t mask : {0022, 0000, 0077, 0277}) {
        std::filesystem::remove(keyPath());
        // The umask belongs to the whole process. It is put back before the first assertion, so
        // that a failure cannot carry it into later tests.
        const mode_t old = ::umask(mask);
        Result<std::unique_ptr<AnnouncementKey>> created = loadAnnouncementKey(data);
        ::umask(old);
        ASSERT_TRUE(created.ok()) << std::oct << mask;

        const Snapshot file = snapshotOf(keyPath());
        EXPECT_TRUE(S_ISREG(file.mode));
        EXPECT_EQ(file.mode & 07777, 0600u) << std::oct << mask;
        // The length is given because a seed may contain zero bytes, at which a plain C string
        // would end.
        EXPECT_EQ(file.content, std::string(reinterpret_cast<const char*>((*created)->seed().data()), 32));
        EXPECT_EQ(entries(), std::vector<std::string>{announcementKeyFile}) << "no temporary file is left";

        // The file exists now, so this call takes the loading path and must arrive at the same
        // key.
        Result<std::unique_ptr<AnnouncementKey>> loaded = loadAnnouncementKey(data);
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ((*loaded)->publicKey(), (*created)->publicKey());
        EXPECT_EQ(snapshotOf(keyPath()), file) << "loading neither rewrites nor re-permissions the file";
    }
}

// A key that others could read (it once stayed 0644) is used and made private; a link in the key's
// place, which would let whoever placed it choose our key, is refused.
TEST_F(AnnouncementKeyTest, AKeyOthersCanReadIsMadePrivateAndALinkIsNeverFollowed) {
    Result<std::unique_ptr<AnnouncementKey>> created = loadAnnouncementKey(data);
    ASSERT_TRUE(created.ok());
    ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
    Result<std::unique_ptr<AnnouncementKey>> loaded = loadAnnouncementKey(data);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ((*loaded)->publicKey(), (*created)->publicKey());
    EXPECT_EQ(snapshotOf(keyPath()).mode & 07777, 0600u);

    // What the link points to is a valid private key of the right length, so the link itself is
    // the only ground for refusal.
    std::filesystem::rename(keyPath(), root + "/chosen-key");
    ASSERT_EQ(::symlink((root + "/chosen-key").c_str(), keyPath().c_str()), 0);
    Result<std::unique_ptr<AnnouncementKey>> linked = loadAnnouncementKey(data);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(linked.error().description, keyPath() + ": a link; links are not followed here");
}

TEST_F(AnnouncementKeyTest, EveryNewKeyIsAnotherKey) {
    Result<std::unique_ptr<AnnouncementKey>> first = loadAnnouncementKey(data);
    ASSERT_TRUE(first.ok());
    // With the file gone the next load has to create a key again. The first one stays usable in
    // memory, so the two can be compared.
    std::filesystem::remove(keyPath());
    Result<std::unique_ptr<AnnouncementKey>> second = loadAnnouncementKey(data);
    ASSERT_TRUE(second.ok());
    EXPECT_NE((*first)->publicKey(), (*second)->publicKey());
}

TEST_F(AnnouncementKeyTest, AnythingButAKeyAtThePathFailsAndIsLeftAsItIs) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> place;
        bool needsUnprivileged = false;
    };
    // The lengths 31 and 33 lie on either side of the one accepted size. The 33-byte file has mode
    // 0644, so a loader that tightened the mode before it checked the length would be caught by
    // the snapshot.
    const Case cases[] = {
        {"empty file", [](const std::string& p) { writeBytes(p, "", 0600); }},
        {"31 bytes", [](const std::string& p) { writeBytes(p, std::string(31, 'k'), 0600); }},
        {"33 bytes", [](const std::string& p) { writeBytes(p, std::string(33, 'k'), 0644); }},
        {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
        {"folder holding a key", [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
             writeBytes(p + "/inner", std::string(32, 'k'), 0600);
         }},
        {"dangling link",
         [this](const std::string& p) { ASSERT_EQ(::symlink((root + "/nowhere").c_str(), p.c_str()), 0); }},
        // Must fail at once: a read that waited for a writer would stall the application.
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"unreadable key", [](const std::string& p) { writeBytes(p, std::string(32, 'k'), 0000); }, true},
    };
    for (const Case& c : cases) {
        if (c.needsUnprivileged && ::geteuid() == 0) continue;  // root reads whatever the mode says
        // remove_all is needed because an earlier case leaves a folder with a file in it; a link
        // is removed without touching its target.
        std::filesystem::remove_all(keyPath());
        c.place(keyPath());
        const Snapshot before = snapshotOf(keyPath());
        const std::vector<std::string> listing = entries();

        EXPECT_FALSE(loadAnnouncementKey(data).ok()) << c.name;

        EXPECT_EQ(snapshotOf(keyPath()), before) << c.name;
        EXPECT_EQ(entries(), listing) << c.name;
        EXPECT_FALSE(std::filesystem::exists(root + "/nowhere")) << c.name << ": nothing is written through a link";
    }
}

TEST_F(AnnouncementKeyTest, NewFileNeverTakesThePlaceOfAnEntryThatAppearedMeanwhile) {
    // What a key created by another hand between our look and our rename meets.
    const std::string theirs(32, 't');
    // Both content and mode differ from what the call below asks for, so replacing the file and
    // merely changing its mode would each be noticed.
    writeBytes(keyPath(), theirs, 0640);
    const unsigned char ours[32] = {1, 2, 3};

    EXPECT_FALSE(writeFileAtomically(keyPath(), ours, 0600, Replace::never).ok());
    EXPECT_EQ(snapshotOf(keyPath()).content, theirs);
    EXPECT_EQ(snapshotOf(keyPath()).mode & 07777, 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{announcementKeyFile}) << "the temporary file is removed";

    std::filesystem::remove(keyPath());
    // The link dangles, so a check that follows links would report the name as free. The link must
    // still count as an entry that is in the way.
    ASSERT_EQ(::symlink((root + "/elsewhere").c_str(), keyPath().c_str()), 0);
    EXPECT_FALSE(writeFileAtomically(keyPath(), ours, 0600, Replace::never).ok());
    EXPECT_FALSE(std::filesystem::exists(root + "/elsewhere"));
    EXPECT_EQ(entries(), std::vector<std::string>{announcementKeyFile});
}

TEST_F(AnnouncementKeyTest, FolderThatCannotTakeTheKeyFailsAndKeepsNothing) {
    // The loader must not create the data folder itself: a missing one is a failure and stays
    // missing.
    std::filesystem::remove_all(data);
    EXPECT_FALSE(loadAnnouncementKey(data).ok()) << "missing folder";
    EXPECT_FALSE(std::filesystem::exists(data));

    if (::geteuid() == 0) return;  // root writes into a read-only folder
    // Mode 0500 lets the owner list and enter the folder but not create a file in it.
    ASSERT_EQ(::mkdir(data.c_str(), 0500), 0);
    EXPECT_FALSE(loadAnnouncementKey(data).ok()) << "read-only folder";
    ::chmod(data.c_str(), 0700);
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace orvek
