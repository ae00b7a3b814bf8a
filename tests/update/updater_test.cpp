// The updater against a real HTTPS feed on the loopback, signed with a key made here, and real files.
#include <httplib.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <ctime>
#include <thread>

#include "hostile_server.h"
#include "linux/http_client.h"
#include "delta_maker.h"
#include "linux/update/archive_download.h"
#include "linux/update/archive_files.h"
#include "linux/process_launcher.h"
#include "linux/update/installer.h"
#include "linux/update/self_updater.h"
#include "support.h"
#include "tar_writer.h"
#include "test_certificates.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updatetest::TarItem;

// An Ed25519 pair made anew for each object, so a second KeyPair gives a signature that is well
// formed but does not fit the public key the updater was given. The secret half signs in
// signedFeed and DeltaTest::entry; the public half reaches the updater as hex.
struct KeyPair {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    KeyPair() { crypto_sign_keypair(publicKey, secretKey); }
    std::string publicHex() const {
        // Two digits a byte and the terminating zero that sodium_bin2hex writes: 65 characters for
        // a 32-byte key. The returned pointer is into this array, and the conversion to
        // std::string copies it before the array goes.
        char hex[2 * crypto_sign_PUBLICKEYBYTES + 1];
        return sodium_bin2hex(hex, sizeof hex, publicKey, sizeof publicKey);
    }
};

std::string hex(const unsigned char* bytes, std::size_t n) {
    // sodium_bin2hex needs room for its terminating zero, so 32 bytes ask for 65 characters. The
    // pop_back below drops that zero, which would otherwise end up inside the signed statements
    // and the JSON.
    std::string out(2 * n + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, n);
    out.pop_back();
    return out;
}

// A UTC time `offset` from now, as feeds write their expiry.
std::string utcFromNow(std::chrono::seconds offset) {
    // time_t holds whole seconds here, so the result has no fraction to print and can be off the
    // asked offset by less than a second.
    const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + offset);
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// The parts of a signed statement that a test may want to vary; a designated initializer such as
// {.product = "..."} changes one and keeps the rest. The defaults describe a release signed a day
// ago with two weeks left.
struct FeedTerms {
    std::string architecture = "x86_64";
    // Worked out when a FeedTerms is made, not once for the program. Two objects made in different
    // seconds therefore differ, which matters wherever two signatures must carry the same times.
    std::string signedAt = utcFromNow(-std::chrono::hours(24));
    std::string expires = utcFromNow(std::chrono::hours(24 * 14));
    std::string product = "orvek-menu-node";
};

// A feed naming `archive` as `version`, signed by `key` as the release key signs.
std::string signedFeed(const std::string& version, const std::string& url, const std::string& archive,
                       const KeyPair& key, const FeedTerms& terms = {}) {
    unsigned char digest[32];
    // Hashes the archive exactly as passed in, compressed or not. Tests that serve other bytes
    // than these get a feed whose signature holds while its digest does not match the download.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(archive.data()), archive.size());
    // The signature covers this text and not the JSON, so the order of the lines, the single
    // spaces and the final newline all count. Each value is written again in the JSON below; a
    // value that differs between the two makes the signature fail, which the "version lie" case
    // relies on.
    const std::string statement = "orvek-menu-node release 2\nproduct " + terms.product + "\narchitecture " +
                                  terms.architecture + "\nversion " + version + "\nsize " +
                                  std::to_string(archive.size()) + "\nsha256 " + hex(digest, 32) + "\nsigned " +
                                  terms.signedAt + "\nexpires " + terms.expires + "\n";
    unsigned char signature[64];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                         statement.size(), key.secretKey);
    // Tests edit this string by position. The opening {"version":" is 12 characters, so a
    // five-character version can be replaced at offset 12, and the closing brace is the last
    // character, so DeltaTest::offer can insert a further member just before it.
    return R"({"version":")" + version + R"(","url":")" + url + R"(","size":)" + std::to_string(archive.size()) +
           R"(,"sha256":")" + hex(digest, 32) + R"(","product":")" + terms.product + R"(","architecture":")" +
           terms.architecture + R"(","signed":")" + terms.signedAt + R"(","expires":")" + terms.expires + R"(","signature_v2":")" + hex(signature, 64) +
           R"("})";
}

// `tar` followed by `zeros` zero bytes, compressed piece by piece as one frame.
std::string compressedWithZeros(const std::string& tar, std::uint64_t zeros) {
    // Streams the zeros through the compressor a block at a time, so that an archive that unpacks
    // to over a GiB never has to be held whole in memory by the test.
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 1);
    std::string out;
    std::string chunk(1 << 16, '\0');
    // Both modes share this loop but end differently. With ZSTD_e_continue it may stop as soon as
    // the input is consumed, as the context can keep output back for later; with ZSTD_e_end it
    // must go on until the call returns 0, when the frame is complete and flushed. An error code
    // ends either one.
    auto feed = [&](const char* data, std::size_t size, ZSTD_EndDirective mode) {
        ZSTD_inBuffer input{data, size, 0};
        for (std::size_t left = 1; left != 0 && !ZSTD_isError(left) && (mode == ZSTD_e_end || input.pos < size);) {
            // The chunk is reused from its start on each turn, so just the output.pos bytes of
            // this turn are appended.
            ZSTD_outBuffer output{chunk.data(), chunk.size(), 0};
            left = ZSTD_compressStream2(context, &output, &input, mode);
            out.append(chunk.data(), output.pos);
        }
    };
    // Starting with a call that does not end the frame also leaves the content size out of its
    // header, so a reader learns how much there is only by unpacking.
    feed(tar.data(), tar.size(), ZSTD_e_continue);
    const std::string zeroBlock(1 << 20, '\0');
    // The step is the same minimum as the size fed, so the unsigned counter stops exactly at 0
    // even when the last block is a short one. For 1100 MiB it feeds 1100 whole blocks of 1 MiB.
    for (std::uint64_t left = zeros; left > 0; left -= std::min<std::uint64_t>(left, zeroBlock.size()))
        feed(zeroBlock.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, zeroBlock.size())), ZSTD_e_continue);
    // No input is left, but the frame still needs its end; without this call the result would be a
    // truncated stream.
    feed(nullptr, 0, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    return out;
}

// The marker goes into a comment of the shell script, so a test can tell which release's tree it
// is looking at by searching the executable for the version. There is no entry for lib or
// lib/orvek-menu-node, so the files below them need their parent folders made during unpacking.
// The link's target is relative to the folder the link is in.
std::vector<TarItem> releaseTree(const std::string& marker) {
    return {{"./", '5', "", "", 0755},
            {"bin", '5', "", "", 0755},
            {"bin/orvek-menu-node", '0', "#!/bin/sh\n# " + marker + "\n", "", 0755},
            {"lib/orvek-menu-node/orvek-alpha.json", '0', "{}\n"},
            {"lib/orvek-menu-node/orvek-rpc-link", '2', "", "orvek-alpha.json"}};
}

// Every path below `top` with its kind, apart from the staging folder.
std::set<std::string> snapshot(const std::string& top, const std::string& except) {
    std::set<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
        // Skipping the entry alone would still walk into it, so recursion is switched off as well
        // and nothing below the excepted folder is listed.
        if (it->path().string() == except) {
            it.disable_recursion_pending();
            continue;
        }
        // The link test comes first because is_directory follows links, and a link to a folder
        // would otherwise be recorded as a folder. The suffix makes a file that was exchanged for
        // a link or folder show up as a difference; a change of content alone does not.
        seen.insert(it->path().string() + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
    }
    return seen;
}

// Keeps each alert instead of showing it. UpdaterTest::check waits for the list to grow, and tests
// count it to prove that one question gets one answer.
class RecordingDialogs final : public orvek::platform::Dialogs {
public:
    void alert(const std::string& message, const std::string& informative) override {
        shown.push_back({message, informative});
    }
    // In the order shown, message first and informative text second. It is never cleared, so a
    // test that checks several times compares sizes or takes the last one.
    std::vector<std::pair<std::string, std::string>> shown;
};

// Sets up an installed 0.1.0 tree, an empty data folder and an HTTPS server whose answers come
// from the files map. A test serves a feed and an archive, makes an updater, asks through check()
// and then destroys the updater, which is the moment a staged update is put in place.
class UpdaterTest : public ::testing::Test {
protected:
    // These run in the order the members are declared: the authority issues the certificate, and
    // the server then takes raw pointers into it. Moving the server above the certificate in the
    // class would hand it pointers from an object not yet made. The address ::1 has to be in the
    // certificate because url() uses it as the host.
    UpdaterTest() : authority("Orvek update test CA"), certificate(authority.issue("localhost", {"IP:::1"})),
                    server(certificate.certificate.get(), certificate.key.get()) {
        root = tmp / "opt/orvek-menu-node";
        fs::create_directories(root + "/bin");
        fs::create_directories(root + "/lib/orvek-menu-node");
        itest::writeFile(root + "/bin/orvek-menu-node", "#!/bin/sh\n# 0.1.0\n");
        itest::writeFile(root + "/lib/orvek-menu-node/orvek-alpha.json", "{}\n");
        fs::create_directories(tmp / "data");

        // Runs on the server's threads while the test thread changes the same maps, hence the lock
        // over the whole handler. A name that was never served is answered with 404 but still
        // counted, so a count of 0 proves that nothing was asked for at all.
        server.Get("/(.*)", [this](const httplib::Request& request, httplib::Response& response) {
            std::lock_guard lock(mutex);
            ++requests;
            ++served[request.matches[1]];
            auto it = files.find(request.matches[1]);
            if (it == files.end()) {
                response.status = 404;
                return;
            }
            // The whole answer is copied into the response while the lock is held, so a later
            // serve() of the same name cannot change it halfway.
            if (trickled.count(it->first) == 0) return response.set_content(it->second, "application/octet-stream");
            // A byte every tenth of a second, for as long as the client keeps the connection.
            auto bytes = std::make_shared<const std::string>(it->second);
            // The full length is announced at once, and each call then delivers the one byte at
            // the given offset. The provider runs after the handler has returned and released its
            // lock, so it keeps its own shared copy of the bytes rather than a reference into the
            // map.
            response.set_content_provider(bytes->size(), "application/octet-stream",
                                          [this, bytes](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                              // Returning false breaks the response off, so that a
                                              // trickle still under way does not keep the server
                                              // busy until its last byte when the fixture goes.
                                              if (stopping) return false;
                                              std::this_thread::sleep_for(100ms);
                                              return sink.write(bytes->data() + offset, 1);
                                          });
        });
        // Binding here, before the thread starts, settles the port for url() and means the server
        // thread never writes it.
        port = server.bind_to_any_port("::1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~UpdaterTest() override {
        // The order counts: first the flag that ends trickled answers, then stop(), which lets
        // listen_after_bind return, then the join. Destroying the thread member while it is still
        // joinable would terminate the whole test program.
        stopping = true;
        server.stop();
        thread.join();
    }

    std::string url(const std::string& name) const { return "https://[::1]:" + std::to_string(port) + "/" + name; }
    void serve(const std::string& name, std::string bytes) {
        std::lock_guard lock(mutex);
        // Replaces whatever had this name, so a test can publish another feed.json between two
        // checks of the same updater.
        files[name] = std::move(bytes);
    }
    std::string staging() const { return tmp / "opt/.orvek-menu-node.update"; }

    // Every updater uses this fixture's server, key, tree and data folder, so making a second one
    // after destroying the first acts as the next launch of the application on the same computer.
    std::unique_ptr<orvek::updater::SelfUpdater> makeUpdater(
        const std::string& resources, std::chrono::milliseconds aptCacheLimit = 20s,
        const std::function<void(orvek::updater::UpdaterSettings&)>& adjust = {}) {
        orvek::updater::UpdaterSettings settings;
        settings.feedUrl = url("feed.json");
        settings.runningVersion = "0.1.0";
        settings.architecture = "x86_64";
        settings.publicKeyHex = releaseKey.publicHex();
        settings.resources = resources;
        settings.dataFolder = tmp / "data";
        settings.extraCaCertificatesPem = {authority.pem()};
        // Far longer than the waits in these tests, of 30 seconds at most, so the requests they
        // count come from the checks they ask for themselves.
        settings.firstCheck = 1h;
        settings.relaunch = false;
        settings.processes = &processes;
        settings.aptCache = aptCache;
        settings.aptCacheLimit = aptCacheLimit;
        settings.packageRoot = tmp / "usr";
        // Comes after all the defaults so that a test can override any of them, and before the
        // updater is made from the settings.
        if (adjust) adjust(settings);
        // A notice is the sign that an update is staged and ready. The action handed over is
        // stored but no test calls it, so each installation here happens through the updater's
        // destruction.
        return std::make_unique<orvek::updater::SelfUpdater>(settings, http, &dialogs, [this](std::function<void()> installNow) {
            notices.push_back(std::move(installNow));
            return true;
        });
    }

    // Asks as the person does, and waits for the dialog.
    std::pair<std::string, std::string> check(orvek::updater::SelfUpdater& updater) {
        // Counted before asking, since the answer may come before checkNow returns. Comparing with
        // this count also keeps an older dialog from being taken for the new answer.
        const std::size_t before = dialogs.shown.size();
        updater.checkNow();
        // An EXPECT, because the ASSERT macros cannot be used in a function that returns a value.
        // After a timeout the line below returns empty strings, so the caller's comparison fails
        // instead of back() being called on an empty list.
        EXPECT_TRUE(itest::spinUntil([&] { return dialogs.shown.size() > before; }, 30s)) << "no answer";
        return dialogs.shown.size() > before ? dialogs.shown.back() : std::pair<std::string, std::string>{};
    }

    // First among the members, so destroyed last: the paths below it are used by the others up to
    // their own destruction.
    itest::TempDir tmp;
    std::string root;
    KeyPair releaseKey;
    itest::TestAuthority authority;
    itest::Issued certificate;
    httplib::SSLServer server;
    std::thread thread;
    int port = 0;
    // Guards files, trickled, served and the request count in the server's handler. A test that
    // touches the maps directly, without serve() or fetched(), takes it itself.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::set<std::string> trickled;
    // Atomic because the content provider reads it without holding the mutex.
    std::atomic<bool> stopping{false};
    int requests = 0;
    std::map<std::string, int> served;  // requests by name
    orvek::linux_shell::CurlHttpClient http{{authority.pem()}};
    RecordingDialogs dialogs;
    std::vector<std::function<void()>> notices;
    orvek::linux_shell::PosixProcessLauncher processes;
    // None by default: a system without apt, where the answer says where updates come from.
    std::string aptCache = tmp / "no-apt-cache";
};

// The whole way of an update: feed, download, unpacking beside the tree, exchange when the updater
// is destroyed, and clearing up when the next one is made.
TEST_F(UpdaterTest, ANewerSignedReleaseIsStagedAndHandedOverThenInstalledOnTheWayOut) {
    const std::string archive = updatetest::compressed(updatetest::tarArchive(releaseTree("0.2.0")));
    serve("a.tar.zst", archive);
    serve("feed.json", signedFeed("0.2.0", url("a.tar.zst"), archive, releaseKey));

    auto updater = makeUpdater(root + "/lib/orvek-menu-node");
    auto [message, informative] = check(*updater);
    EXPECT_EQ(message, "Orvek Node 0.2.0 will be installed when Orvek Node quits") << informative;
    ASSERT_EQ(notices.size(), 1u);
    // The installed script contains 0.1.0, so finding 0.2.0 here shows that the staged file came
    // from the archive and was not copied from the installed tree.
    EXPECT_NE(itest::readFile(staging() + "/bin/orvek-menu-node").find("0.2.0"), std::string::npos);
    EXPECT_EQ(fs::status(staging() + "/bin/orvek-menu-node").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // Compares the link's text and does not follow it, so a link rewritten to an absolute path
    // would fail even if it led to the right file.
    EXPECT_EQ(fs::read_symlink(staging() + "/lib/orvek-menu-node/orvek-rpc-link"), "orvek-alpha.json");
    EXPECT_FALSE(fs::exists(tmp / "data/update-download.tar")) << "the download is not kept";

    // Quitting without the install-now action: the update goes in place, the old tree is kept.
    updater.reset();
    // The same path held 0.1.0 before the reset, and that tree must now be found whole under the
    // name checked next.
    EXPECT_NE(itest::readFile(root + "/bin/orvek-menu-node").find("0.2.0"), std::string::npos);
    EXPECT_NE(itest::readFile(tmp / "opt/.orvek-menu-node.previous/bin/orvek-menu-node").find("0.1.0"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(staging()));

    // The next launch gets past its manifest and makes its updater: the previous tree goes.
    auto next = makeUpdater(root + "/lib/orvek-menu-node");
    EXPECT_FALSE(fs::exists(tmp / "opt/.orvek-menu-node.previous"));
}

// Each case goes through feed, check and destruction with a fresh updater, and must leave the
// folder as it was. The expected text pins down which check refused the update, so a case cannot
// pass because something unrelated failed first.
TEST_F(UpdaterTest, AnUpdateThatCannotBeTrustedInstallsNothingAndSaysWhy) {
    const std::string good = updatetest::tarArchive(releaseTree("0.2.0"));
    KeyPair otherKey;
    std::string tampered = good;
    // Flips one bit without changing the length, so the size in the feed still fits and the digest
    // has to catch it. Offset 600 is byte 88 of the second 512-byte header, in the padding after
    // the name "bin".
    tampered[600] ^= 1;
    std::vector<TarItem> escaping = releaseTree("0.2.0");
    escaping.push_back({"../evil", '0', "owned\n"});
    std::vector<TarItem> linkedOut = releaseTree("0.2.0");
    // From lib, "../../.." climbs to the folder above the tree's parent. The entry after it would
    // be written through that link, although its own path contains no "..", which is why the link
    // itself has to be refused.
    linkedOut.push_back({"lib/out", '2', "", "../../.."});
    linkedOut.push_back({"lib/out/evil", '0', "owned\n"});
    const std::string escapingArchive = updatetest::tarArchive(escaping);
    // Compressed, yet served as a.tar like the plain archives, so the kind of archive has to be
    // told from its bytes and not from its name.
    const std::string linkedOutArchive = updatetest::compressed(updatetest::tarArchive(linkedOut));
    // Well over a GiB once decompressed: zeros after the tar's end, which compress to almost nothing.
    const std::string bomb = compressedWithZeros(good, 1100ull << 20);
    // Compressed with the digest and signature taken before the last bytes were lost.
    const std::string cut = updatetest::compressed(good);

    // An empty feed stands for a server without one. The served bytes may differ from the archive
    // the feed was signed for, and says is looked for as a part of the informative text.
    struct Case {
        const char* name;
        std::string feed;
        std::string served;
        const char* says;
    };
    const Case cases[] = {
        {"tampered archive", signedFeed("0.2.0", url("a.tar"), good, releaseKey), tampered,
         "does not match the SHA-256"},
        {"another key", signedFeed("0.2.0", url("a.tar"), good, otherKey), good,
         "not signed by the Orvek release key"},
        {"truncated", signedFeed("0.2.0", url("a.tar"), good, releaseKey), good.substr(0, good.size() - 700),
         "ended after"},
        {"oversized", signedFeed("0.2.0", url("a.tar"), good, releaseKey), good + std::string(4096, 'x'),
         "where its feed promised"},
        {"escaping entry", signedFeed("0.2.0", url("a.tar"), escapingArchive, releaseKey), escapingArchive,
         "\"../evil\" leads out of the tree"},
        {"link out", signedFeed("0.2.0", url("a.tar"), linkedOutArchive, releaseKey), linkedOutArchive,
         "\"lib/out\" is a link that leads out of the tree"},
        {"bomb", signedFeed("0.2.0", url("a.tar"), bomb, releaseKey), bomb, "it unpacks to more than 1024 MiB"},
        {"signed truncated stream", signedFeed("0.2.0", url("a.tar"), cut.substr(0, cut.size() - 8), releaseKey),
         cut.substr(0, cut.size() - 8), "the compressed archive ends in the middle"},
        {"lower version", signedFeed("0.0.9", url("a.tar"), good, releaseKey), good, "which is older"},
        {"version lie", signedFeed("0.2.0", url("a.tar"), good, releaseKey).replace(12, 5, "0.3.0"), good,
         "not signed by the Orvek release key"},
        {"no feed", "", good, "HTTP status 404"},
        {"unsigned claim to be current", signedFeed("0.1.0", url("a.tar"), good, otherKey), good,
         "not signed by the Orvek release key"},
        {"another product", signedFeed("0.2.0", url("a.tar"), good, releaseKey, {.product = "orvek-wallet"}), good,
         "\"orvek-wallet\", which is not Orvek Node for Linux"},
    };
    // Taken before the first updater exists, so anything an updater leaves in the data folder
    // shows as a difference too. The staging folder is left out here and checked on its own.
    const std::set<std::string> before = snapshot(tmp.path(), staging());
    for (const Case& c : cases) {
        if (c.feed.empty()) {
            // Erasing goes to the map directly, so it needs the lock that serve() would have
            // taken.
            std::lock_guard lock(mutex);
            files.erase("feed.json");
        } else {
            serve("feed.json", c.feed);
        }
        // The archive is there in each case, including those refused for their feed, so a refusal
        // never comes from a missing download.
        serve("a.tar", c.served);
        auto updater = makeUpdater(root + "/lib/orvek-menu-node");
        auto [message, informative] = check(*updater);
        EXPECT_NE(informative.find(c.says), std::string::npos) << c.name << ": " << message << " / " << informative;
        EXPECT_TRUE(notices.empty()) << c.name;
        // Destroyed before looking at the disk, because that is when an update would be installed;
        // the checks after it cover the way out as well.
        updater.reset();
        EXPECT_FALSE(fs::exists(staging())) << c.name;
        EXPECT_EQ(snapshot(tmp.path(), staging()), before) << c.name;
    }
}

TEST_F(UpdaterTest, AReleaseThatWasRolledBackIsNotInstalledAgainButANewerOneIs) {
    const std::string archive = updatetest::tarArchive(releaseTree("0.2.0"));
    serve("a.tar", archive);
    serve("feed.json", signedFeed("0.2.0", url("a.tar"), archive, releaseKey));
    // Written before the updater is made, as the note a rollback would have left: the version and
    // a newline.
    itest::writeFile(tmp / "data/update-rolled-back", "0.2.0\n");

    auto updater = makeUpdater(root + "/lib/orvek-menu-node");
    EXPECT_EQ(check(*updater).first, "Orvek Node 0.2.0 could not start on this computer");
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(requests, 1) << "only the feed was read";
    EXPECT_FALSE(fs::exists(staging()));

    // The archive is the same one, marker 0.2.0 included. What changes is the version in the
    // signed feed, and that alone decides that it is offered again.
    serve("feed.json", signedFeed("0.2.1", url("a.tar"), archive, releaseKey));
    EXPECT_EQ(check(*updater).first, "Orvek Node 0.2.1 will be installed when Orvek Node quits");
    ASSERT_EQ(notices.size(), 1u);
    // Installed on the way out, it is noted as the version being installed until it launches.
    updater.reset();
    EXPECT_EQ(itest::readFile(tmp / "data/update-installing"), "0.2.1\n");
    struct stat note {};
    ASSERT_EQ(::stat((tmp / "data/update-installing").c_str(), &note), 0);
    // The mask removes the file type that st_mode also carries and keeps the set-user, set-group
    // and sticky bits, so a stray one of those would fail too.
    EXPECT_EQ(note.st_mode & 07777, 0600u) << "like every file the application makes in the data folder";
    // Making the updater is enough to clear the note; no check is asked for.
    auto next = makeUpdater(root + "/lib/orvek-menu-node");
    EXPECT_FALSE(fs::exists(tmp / "data/update-installing"));
}

// The signed release for another kind of computer, offered in this one's feed, is refused before
// it is downloaded and is not remembered as a release that could not start: the genuine release of
// the same version installs as soon as the feed names it.
TEST_F(UpdaterTest, AReleaseForAnotherArchitectureIsRefusedBeforeItsDownload) {
    const std::string archive = updatetest::tarArchive(releaseTree("0.2.0"));
    serve("a.tar", archive);
    // Correctly signed with the release key, so the architecture is the one thing that can be
    // objected to.
    serve("feed.json", signedFeed("0.2.0", url("a.tar"), archive, releaseKey, {.architecture = "aarch64"}));
    auto updater = makeUpdater(root + "/lib/orvek-menu-node");
    auto [message, informative] = check(*updater);
    EXPECT_EQ(message, "Orvek Node could not be updated");
    EXPECT_EQ(informative, "The update service offers version 0.2.0 for aarch64 computers, and this one is x86_64, "
                           "so nothing was downloaded.");
    EXPECT_EQ(requests, 1) << "only the feed was read";
    EXPECT_FALSE(fs::exists(tmp / "data/update-rolled-back"));
    EXPECT_TRUE(notices.empty());

    // The same updater asks again, so the refusal must not have been kept in memory any more than
    // on disk.
    serve("feed.json", signedFeed("0.2.0", url("a.tar"), archive, releaseKey));
    EXPECT_EQ(check(*updater).first, "Orvek Node 0.2.0 will be installed when Orvek Node quits");
    EXPECT_EQ(notices.size(), 1u);
}

// Deltas: each release below has our executable changed in a few places, a large library that stays,
// a file dropped and one added, as a release that changes only our own code does.
std::string noise(std::size_t size, unsigned seed) {
    // A repeatable stream of bytes from a linear congruential generator, the same on every run for
    // the same seed. The bytes barely compress, so the full archives stay large and the size of a
    // delta can be compared with them fairly.
    std::string bytes(size, '\0');
    // The multiplier is odd, so different seeds give different starting states modulo 2^32.
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // The high byte is taken because the low bits of such a generator repeat after very short
        // periods.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::vector<TarItem> deltaTree(int minor) {
    // The version line has the same length for every one-digit minor and the noise the same seed,
    // so the programs of two releases line up byte for byte apart from the version and the patches
    // below.
    std::string program = "#!/bin/sh\n# 0." + std::to_string(minor) + ".0\n" + noise(300000, 1);
    // Changes add up from release to release. Minor 2 has 16 new bytes at 70001; minor 3 has those
    // and 16 more at 140002, so going from 2 to 3 touches just the second place and the version.
    for (int i = 1; i < minor; ++i) program.replace(static_cast<std::size_t>(i) * 70001, 16, noise(16, 100 + i));
    std::string library = noise(600000, 2);
    // The library is the same in 0.1.0 and 0.2.0 and changes by at most 100 bytes in 0.3.0, so the
    // two steps cover both a large file that stays and one that is patched.
    if (minor >= 3) library.replace(5000, 100, noise(100, 7));
    std::vector<TarItem> items = {{"./", '5', "", "", 0755},
                                  {"bin", '5', "", "", 0755},
                                  {"bin/orvek-menu-node", '0', program, "", 0755},
                                  {"lib", '5', "", "", 0755},
                                  {"lib/libbig.so.1", '0', library},
                                  {"lib/libbig.so", '2', "", "libbig.so.1"},
                                  {"lib/orvek-menu-node", '5', "", "", 0755},
                                  {"lib/orvek-menu-node/orvek-alpha.json", '0', "{}\n"}};
    // Gone from 0.2.0 on, so the first delta has to drop a file. The one added in the next line is
    // executable, so a delta also has to carry the mode of a new file.
    if (minor == 1) items.push_back({"lib/orvek-menu-node/only-in-0.1.0", '0', "old\n"});
    if (minor >= 2) items.push_back({"lib/orvek-menu-node/since-0.2.0", '0', "new\n", "", 0755});
    return items;
}

// Every entry below `top` with its kind, owner's execute bit and bytes.
std::map<std::string, std::string> contentsOf(const std::string& top) {
    std::map<std::string, std::string> seen;
    for (const auto& item : fs::recursive_directory_iterator(top)) {
        const std::string path = fs::relative(item.path(), top);
        if (item.is_symlink()) seen[path] = "link to " + fs::read_symlink(item.path()).string();
        else if (item.is_directory()) seen[path] = "folder";
        else {
            // A digest, so that a difference reads as a line rather than as the whole file.
            const std::string bytes = itest::readFile(item.path());
            unsigned char digest[32];
            crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
            // The owner's bit alone is compared; other permission bits may differ without counting
            // as a difference.
            const bool executable = (fs::status(item.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
            // The three bytes of "{}\n" read as "- 3 bytes" and the digest; an executable starts
            // with "x". A failed comparison therefore shows at once whether the mode, the size or
            // just the content differs.
            seen[path] = std::string(executable ? "x " : "- ") + std::to_string(bytes.size()) + " bytes " + hex(digest, 32);
        }
    }
    return seen;
}

// Adds deltas to the feed. publish() makes a release once and keeps it, delta() compares two of
// them, entry() signs the result, offer() serves it with the full archive beside it, and install()
// puts a release in place as the one that is running.
class DeltaTest : public UpdaterTest {
protected:
    struct Published {
        std::string archive;  // its bytes
        std::string tree;     // unpacked as a full update unpacks it
    };
    const Published& publish(int minor) {
        // The reference stays valid while other releases are added, because a std::map does not
        // move its elements. delta() depends on that when it holds two of these at once.
        auto& made = published[minor];
        // A filled tree marks a release as made, so repeated calls return the same archive bytes
        // and the same folder.
        if (!made.tree.empty()) return made;
        made.archive = updatetest::compressed(updatetest::tarArchive(deltaTree(minor)), 3);
        const std::string file = tmp / ("published-0." + std::to_string(minor) + ".tar.zst");
        itest::writeFile(file, made.archive);
        made.tree = tmp / ("published-0." + std::to_string(minor));
        // The updater's own unpacking makes the reference tree, so comparing with it shows that a
        // delta gives what the full archive would have given.
        EXPECT_TRUE(orvek::updater::unpackArchive(file, made.tree).ok());
        return made;
    }
    // The delta between two published releases as the release tool makes it, and its feed entry.
    struct Made {
        std::string bytes;
        orvek::release::DeltaMade digests;
    };
    // Each call writes over the same made.delta, so the bytes are read back at once and the
    // returned value does not depend on the file.
    Made delta(int from, int to) {
        const std::string file = tmp / "made.delta";
        auto made = orvek::release::makeDelta(publish(from).tree, version(from), publish(to).tree, version(to), file, 3);
        EXPECT_TRUE(made.ok()) << made.error().description;
        return {itest::readFile(file), *made};
    }
    // Static, so that the lambda in updaterAt can call it without capturing the fixture.
    static std::string version(int minor) { return "0." + std::to_string(minor) + ".0"; }
    std::string entry(int to, const std::string& from, const orvek::update::Digest& fromContents,
                      const orvek::update::Digest& contents, const std::string& name, const std::string& bytes,
                      const KeyPair& key) {
        unsigned char digest[32];
        crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        // Each entry has a signature of its own over this text. The JSON below does not repeat
        // product, architecture, version, signed or expires, so the reader must take those from
        // the surrounding feed; the signature fits only if the feed was made with the same terms.
        const std::string statement = "orvek-menu-node delta 1\nproduct orvek-menu-node\narchitecture x86_64\nversion " +
                                      version(to) + "\ncontents " + hex(contents.data(), 32) + "\nfrom " + from +
                                      "\nfrom-contents " + hex(fromContents.data(), 32) + "\nsize " +
                                      std::to_string(bytes.size()) + "\nsha256 " + hex(digest, 32) + "\nsigned " +
                                      terms.signedAt + "\nexpires " + terms.expires + "\n";
        unsigned char signature[64];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(statement.data()),
                             statement.size(), key.secretKey);
        return R"({"from":")" + from + R"(","from_contents":")" + hex(fromContents.data(), 32) + R"(","contents":")" +
               hex(contents.data(), 32) + R"(","url":")" + url(name) + R"(","size":)" + std::to_string(bytes.size()) +
               R"(,"sha256":")" + hex(digest, 32) + R"(","signature":")" + hex(signature, 64) + R"("})";
    }
    // Release `to`'s feed and archive, with these delta entries.
    void offer(int to, const std::vector<std::string>& entries) {
        // The version is part of the name, so fetched() can tell how often each release's full
        // archive was asked for.
        const std::string archive = "full-" + version(to) + ".tar.zst";
        serve(archive, publish(to).archive);
        std::string feed = signedFeed(version(to), url(archive), publish(to).archive, releaseKey, terms);
        std::string list;
        for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
        // Goes in before the closing brace of the JSON. The feed's own signature does not cover
        // this list and stays valid; each entry stands on its own signature.
        feed.insert(feed.size() - 1, R"(,"deltas":[)" + list + "]");
        serve("feed.json", feed);
    }
    // The running release `minor`, installed from its archive as an update installs it.
    void install(int minor) {
        // Removes what an earlier round left, the installed tree, the one kept from before it and
        // the staged one, so that each round starts from the same state.
        for (const char* folder : {"opt/orvek-menu-node", "opt/.orvek-menu-node.previous", "opt/.orvek-menu-node.update"})
            fs::remove_all(tmp / folder);
        // Without copy_symlinks the copy would follow lib/libbig.so and put a second full library
        // in its place, and the tree would no longer be the one the delta was made from.
        fs::copy(publish(minor).tree, root, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    int fetched(const std::string& name) {
        std::lock_guard lock(mutex);
        // Looking up a name that was never requested adds it with a count of 0, which is the
        // answer wanted.
        return served[name];
    }
    std::unique_ptr<orvek::updater::SelfUpdater> updaterAt(int minor) {
        return makeUpdater(root + "/lib/orvek-menu-node", 20s,
                           [minor](orvek::updater::UpdaterSettings& s) { s.runningVersion = version(minor); });
    }

    // Made once with the fixture, so the feed and its delta entries carry the same times to the
    // second, as their signatures need.
    FeedTerms terms;
    std::map<int, Published> published;
};

// The second round updates the tree that the first one installed through its delta. A fault in the
// rebuilt 0.2.0 would therefore also stop the step to 0.3.0.
TEST_F(DeltaTest, ReleasesThatChangeLittleComeAsDeltasAndInstallTheTreesOfTheirArchives) {
    install(1);
    for (int to : {2, 3}) {
        SCOPED_TRACE(version(to));
        const Made made = delta(to - 1, to);
        serve("d.delta", made.bytes);
        offer(to, {entry(to, version(to - 1), made.digests.fromContents, made.digests.contents, "d.delta", made.bytes,
                         releaseKey)});
        // Multiplied by 20 rather than dividing the archive's size, which keeps the 5 % free of
        // rounding.
        EXPECT_LT(made.bytes.size() * 20, publish(to).archive.size()) << "a delta of at most 5 % of the archive";

        auto updater = updaterAt(to - 1);
        EXPECT_EQ(check(*updater).first, "Orvek Node " + version(to) + " will be installed when Orvek Node quits");
        // The count runs on across the rounds under one name: 1 after the update to 0.2.0 and 2
        // after the one to 0.3.0.
        EXPECT_EQ(fetched("d.delta"), to - 1);
        EXPECT_EQ(fetched("full-" + version(to) + ".tar.zst"), 0) << "the full archive is not downloaded";
        EXPECT_EQ(contentsOf(staging()), contentsOf(publish(to).tree));
        EXPECT_FALSE(fs::exists(tmp / "data/update-delta")) << "the download is not kept";
        updater.reset();  // installed on the way out
        EXPECT_EQ(contentsOf(root), contentsOf(publish(to).tree));
        EXPECT_EQ(contentsOf(tmp / "opt/.orvek-menu-node.previous"), contentsOf(publish(to - 1).tree));
        // Made and destroyed at once: the making removes the previous tree, and with nothing
        // staged the destruction installs nothing.
        updaterAt(to).reset();  // the next launch confirms it, and the tree it replaced goes
    }
}

// Any doubt about a delta, before or after its download, and the same check takes the full archive:
// the person sees one answer, and the same tree is installed.
TEST_F(DeltaTest, ADeltaThatCannotBeUsedGivesWayToTheFullArchive) {
    const Made good = delta(1, 2);
    // Made from 0.3.0 back to 0.2.0, so it leads to the right release but starts from a tree that
    // is not the installed one.
    const Made fromElsewhere = delta(3, 2);
    const auto& d = good.digests;
    std::string damaged = good.bytes;
    // One flipped bit in the middle; the size still fits, so the digest of the download must catch
    // it.
    damaged[damaged.size() / 2] ^= 0x20;
    // A delta signed, size, digest and header, for the release's digest, whose patches make other bytes.
    Made other = good;
    {
        publish(2);
        const std::string tree = tmp / "other-0.2.0";
        fs::copy(publish(2).tree, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        std::string program = itest::readFile(tree + "/bin/orvek-menu-node");
        // One changed bit in the program gives a tree that differs from the real 0.2.0, and so a
        // delta that is sound in itself but makes the wrong release.
        program[200000] ^= 1;
        itest::writeFile(tree + "/bin/orvek-menu-node", program);
        auto made = orvek::release::makeDelta(publish(1).tree, "0.1.0", tree, "0.2.0", tmp / "other.delta", 3);
        ASSERT_TRUE(made.ok());
        other.bytes = itest::readFile(tmp / "other.delta");
        const std::string claimed = hex(d.contents.data(), 32), real = hex(made->contents.data(), 32);
        // The delta holds the digest of the tree it makes as hex. Both strings have 64 digits, so
        // putting the genuine one in its place moves nothing else, and only a check of the rebuilt
        // files can tell that they do not match.
        other.bytes.replace(other.bytes.find(real), real.size(), claimed);
    }
    KeyPair otherKey;
    // fetched separates doubts that the feed and the installed tree already raise from those that
    // need the delta's bytes. before runs after the fresh install and may be left out, being empty
    // by default.
    struct Case {
        const char* name;
        std::string entry;
        std::string served;
        bool fetched;  // whether the delta is downloaded at all
        std::function<void()> before = {};
    };
    // Names 0.1.0 as its origin but carries the digest of the 0.3.0 tree, so the version fits and
    // the contents do not.
    const std::string appliesToAnotherTree = entry(2, "0.1.0", fromElsewhere.digests.fromContents, d.contents, "d.delta",
                                                   fromElsewhere.bytes, releaseKey);
    const Case cases[] = {
        {"damaged", entry(2, "0.1.0", d.fromContents, d.contents, "d.delta", good.bytes, releaseKey), damaged, true},
        {"truncated", entry(2, "0.1.0", d.fromContents, d.contents, "d.delta", good.bytes, releaseKey),
         good.bytes.substr(0, good.bytes.size() - 100), true},
        {"makes other bytes", entry(2, "0.1.0", d.fromContents, d.contents, "d.delta", other.bytes, releaseKey),
         other.bytes, true},
        {"for another release", entry(2, "0.0.9", d.fromContents, d.contents, "d.delta", good.bytes, releaseKey),
         good.bytes, false},
        {"for another tree of this release", appliesToAnotherTree, fromElsewhere.bytes, false},
        {"signed by another key", entry(2, "0.1.0", d.fromContents, d.contents, "d.delta", good.bytes, otherKey),
         good.bytes, false},
        {"the installed tree changed by hand", entry(2, "0.1.0", d.fromContents, d.contents, "d.delta", good.bytes, releaseKey),
         good.bytes, false,
         [this] { itest::writeFile(root + "/lib/orvek-menu-node/orvek-alpha.json", "{\"edited\": true}\n"); }},
    };
    // Totals over the whole loop, as the server's counts are not reset between cases. The
    // archive's total goes up by one in each case, the delta's only where it is downloaded.
    int deltas = 0, archives = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        install(1);
        if (c.before) c.before();
        // Taken after the case's own change, so an edit made by hand must also still be there once
        // the update is staged.
        const auto installedBefore = contentsOf(root);
        serve("d.delta", c.served);
        offer(2, {c.entry});
        auto updater = updaterAt(1);
        const std::size_t answers = dialogs.shown.size();
        EXPECT_EQ(check(*updater).first, "Orvek Node 0.2.0 will be installed when Orvek Node quits");
        EXPECT_EQ(dialogs.shown.size(), answers + 1) << "one answer";
        deltas += c.fetched ? 1 : 0;
        EXPECT_EQ(fetched("d.delta"), deltas);
        EXPECT_EQ(fetched("full-0.2.0.tar.zst"), ++archives);
        EXPECT_EQ(contentsOf(staging()), contentsOf(publish(2).tree));
        EXPECT_EQ(contentsOf(root), installedBefore) << "the installed tree is only read";
        EXPECT_FALSE(fs::exists(tmp / "data/update-delta"));
        // The stored action came from this round's updater, so it is dropped before that updater
        // goes at the end of the block. Its destruction installs the update, which is why each
        // round begins with install(1).
        notices.clear();
    }
}

// A feed served on after its expiry, by a mirror, a cache or anyone between, says nothing about
// what has been released since: not "up to date", and no download either. A clock a few minutes
// ahead of the service's is allowed for.
TEST_F(UpdaterTest, AFeedPastItsExpiryIsNotTakenAsAnAnswer) {
    const std::string archive = updatetest::tarArchive(releaseTree("0.2.0"));
    serve("a.tar", archive);
    // Two hours is well past the few minutes allowed for, while the last case, one minute late,
    // lies within them; the pair brackets the tolerance.
    const std::string expired = utcFromNow(-2h);
    struct Case {
        const char* name;
        std::string version;
        std::string expires;
        std::string message;
    };
    const Case cases[] = {
        {"the installed version, expired", "0.1.0", expired, "The update service's answer is out of date"},
        {"a newer version, expired", "0.2.0", expired, "The update service's answer is out of date"},
        {"the installed version, expired a minute ago", "0.1.0", utcFromNow(-1min), "Orvek Node is up to date"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set back for each case, so that the count of 1 below shows that this check read the feed
        // and did not go on to the archive.
        requests = 0;
        serve("feed.json", signedFeed(c.version, url("a.tar"), archive, releaseKey, {.signedAt = utcFromNow(-24h * 14), .expires = c.expires}));
        auto updater = makeUpdater(root + "/lib/orvek-menu-node");
        auto [message, informative] = check(*updater);
        EXPECT_EQ(message, c.message) << informative;
        EXPECT_EQ(requests, 1);
        EXPECT_TRUE(notices.empty());
    }
    serve("feed.json", signedFeed("0.1.0", url("a.tar"), archive, releaseKey, {.signedAt = "2026-12-06T08:30:00Z", .expires = "2026-12-20T08:30:00Z"}));
    auto updater = makeUpdater(root + "/lib/orvek-menu-node");
    EXPECT_EQ(check(*updater).second,
              "Its signed answer expired on 2026-12-20 08:30 UTC, so it cannot say whether a newer version exists; a "
              "network, cache or mirror between this computer and the update service may be holding on to an old "
              "copy. Orvek Node keeps checking hourly while the app is open.");
}

// A server that trickles the archive ends the download once it averages below the floor, whatever
// the size the feed announced; asking meanwhile is answered at once.
TEST_F(UpdaterTest, ATrickledDownloadEndsAtTheFloorRateAndAskingMeanwhileIsAnswered) {
    // This tar has 4608 bytes: five headers, two padded contents and the 1024 zeros at its end. At
    // a byte every tenth of a second it would take over seven minutes, far beyond the 30 seconds
    // waited for.
    const std::string archive = updatetest::tarArchive(releaseTree("0.2.0"));
    serve("feed.json", signedFeed("0.2.0", url("slow.tar"), archive, releaseKey));
    {
        std::lock_guard lock(mutex);
        trickled.insert("slow.tar");
    }
    serve("slow.tar", archive);
    auto updater = makeUpdater(root + "/lib/orvek-menu-node", 20s, [](orvek::updater::UpdaterSettings& settings) {
        // The server sends about 10 bytes a second, a hundredth of this floor, so the first full
        // window of 2 seconds already falls below it.
        settings.slowestDownloadBytesPerSecond = 1000;
        settings.slowestDownloadWindow = 2s;
    });
    updater->checkInBackground();
    // The file appears once the download has begun, so the question below is sure to be asked
    // while it is under way.
    ASSERT_TRUE(itest::spinUntil([&] { return fs::exists(tmp / "data/update-download.tar"); }, 10s));
    auto [message, informative] = check(*updater);
    EXPECT_EQ(message, "Orvek Node 0.2.0 is being downloaded");
    // The first dialog answered the question and the second reports the failure. The background
    // check had shown none of its own before that.
    ASSERT_TRUE(itest::spinUntil([&] { return dialogs.shown.size() == 2; }, 30s)) << "the download did not end";
    EXPECT_EQ(dialogs.shown.back().second,
              "The update could not be downloaded: the update service sent less than 1000 bytes a second for 2 "
              "seconds. Nothing was installed.");
    EXPECT_FALSE(fs::exists(tmp / "data/update-download.tar"));
}

TEST_F(UpdaterTest, ATreeItCannotReplaceIsNeverDownloadedTo) {
    // A shared prefix, as /usr for the Debian package, and a tree in a folder that is not ours to write.
    fs::create_directories(tmp / "prefix/lib/orvek-menu-node");
    // The resources lie in a prefix that has no executable of ours and stands for a tree shared
    // with other software.
    auto shared = makeUpdater(tmp / "prefix/lib/orvek-menu-node");
    EXPECT_EQ(check(*shared).first, "Updates come from your system's package manager");

    // Root may write whatever the permission bits say, so for root this half would prove nothing.
    if (::geteuid() != 0) {
        // Exchanging the tree means renaming within its parent folder, so it is the parent's write
        // permission that decides, not the tree's own.
        fs::permissions(tmp / "opt", fs::perms::owner_write, fs::perm_options::remove);
        auto locked = makeUpdater(root + "/lib/orvek-menu-node");
        EXPECT_EQ(check(*locked).first, "Updates come from your system's package manager");
        // Given back so that the temporary folder can be removed afterwards.
        fs::permissions(tmp / "opt", fs::perms::owner_write, fs::perm_options::add);
    }
    // Not even the feed is read when the tree cannot be replaced.
    EXPECT_EQ(requests, 0);
}

TEST_F(UpdaterTest, APackageInstallTellsWhatAptCanInstallWithoutDownloadingAnything) {
    // Lies under the packageRoot that makeUpdater sets, so the installation counts as one made by
    // a package.
    fs::create_directories(tmp / "usr/lib/orvek-menu-node");
    // apt-cache stands in as a script: what apt prints is fixed by apt, and the lists it reads are
    // apt's to keep, not the test's.
    aptCache = tmp / "apt-cache";
    struct Case {
        const char* name;
        std::string output;
        int status;
        const char* message;
    };
    // The text goes between single quotes in the script below. The last case closes that quote to
    // run a command of its own: the package's name is printed, then exec turns the shell into a
    // sleep of 600 seconds, far longer than the 2-second limit given to the updater.
    const Case cases[] = {
        {"newer candidate", "orvek-menu-node:\n  Installed: 0.1.0+deb12\n  Candidate: 0.1.10+deb12\n", 0,
         "Orvek Node 0.1.10+deb12 is available"},
        {"newest", "orvek-menu-node:\n  Installed: 0.1.0+deb12\n  Candidate: 0.1.0+deb12\n", 0,
         "Orvek Node is up to date"},
        {"installed without apt", "orvek-menu-node:\n  Installed: (none)\n  Candidate: 0.2.0+deb12\n", 0,
         "Updates come from your system's package manager"},
        {"apt-cache fails", "E: broken cache\n", 100, "Updates come from your system's package manager"},
        {"apt-cache never answers", "orvek-menu-node:\n' ; exec sleep 600 ; printf '", 0,
         "Updates come from your system's package manager"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // It answers only when asked for this package in apt's untranslated words.
        itest::writeFile(aptCache, "#!/bin/sh\n[ \"$*\" = \"policy orvek-menu-node\" ] && [ \"$LC_ALL\" = C ] || exit 3\n"
                                   "printf '%s' '" + c.output + "'\nexit " + std::to_string(c.status) + "\n");
        ::chmod(aptCache.c_str(), 0755);
        auto updater = makeUpdater(tmp / "usr/lib/orvek-menu-node", 2s);
        EXPECT_EQ(check(*updater).first, c.message);
    }
    EXPECT_EQ(requests, 0);
}

// The launches below happen outside this process and outside Qt's loop, so they are waited for by
// looking again now and then.
bool eventually(const std::function<bool()>& done) {
    // The steady clock keeps the wait at 20 seconds even if the system's time is set meanwhile.
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One more look after the deadline, in case the condition came true during the last sleep.
    return done();
}

// The watcher outlives the process that arranges it, as the application that installs an update.
void arrangeRelaunchFromAnotherProcess(const orvek::update::InstallLayout& layout) {
    const pid_t helper = ::fork();
    // The child leaves through _exit, so it neither runs the test framework's exit handlers nor
    // returns into the tests as a second copy of them. Its status carries the result of
    // startRelaunchWatcher.
    if (helper == 0) ::_exit(orvek::updater::startRelaunchWatcher(layout, layout.root + "/../data") ? 0 : 1);
    int status = 0;
    // Waits for the helper alone. The watcher it started goes on, which is why the callers then
    // poll the launch log.
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Orphans of this process (the watchers, and what they start) become its children, so that a test
// can wait for all of them to end instead of guessing how long they take.
void adoptOrphans() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0); }

// Returns once waitpid fails with no children left; an interrupting signal only makes it try
// again. It covers grandchildren only after adoptOrphans, since orphans would otherwise go to
// another process.
void waitForAllChildren() {
    while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// Trees whose executable is a script that notes its launch in `log`.
struct Trees {
    itest::TempDir tmp;
    std::string log = tmp / "launches.log";
    std::string data = tmp / "data";
    orvek::update::InstallLayout layout = *orvek::update::layoutForResources(tmp / "orvek-menu-node/lib/orvek-menu-node");

    Trees() { fs::create_directories(data); }
    void make(const std::string& folder, const std::string& script) const {
        fs::create_directories(folder + "/bin");
        fs::create_directories(folder + "/lib/orvek-menu-node");
        itest::writeFile(folder + "/bin/orvek-menu-node", "#!/bin/sh\n" + script);
        ::chmod((folder + "/bin/orvek-menu-node").c_str(), 0755);
    }
    // Empty while nothing has run yet, since the log is created by the first script that writes to
    // it.
    std::string launches() const { return fs::exists(log) ? itest::readFile(log) : ""; }
    std::string installed() const { return itest::readFile(layout.root + "/bin/orvek-menu-node"); }
};

// Two rounds on one layout: a version that fails is exchanged back and set aside, then one that
// confirms stays. The second round starts from the old tree that the first put back.
TEST(UpdateInstaller, ANewVersionThatDoesNotConfirmItsLaunchIsRolledBackAndThePreviousOneStarts) {
    Trees t;
    auto& layout = t.layout;
    const std::string& log = t.log;
    auto make = [&](const std::string& folder, const std::string& script) { t.make(folder, script); };

    // Fails before its launch gets anywhere, as a version with a broken manifest does. The one put
    // back is told that it is a rollback's.
    make(layout.root, "echo old $ORVEK_UPDATE_ROLLED_BACK >> '" + log + "'\n");
    // Logs its start and then ends without confirming. The shell, not this program, expands the
    // variable in the old script, so the "1" in the log shows that the rollback set it.
    make(layout.staging, "echo broken >> '" + log + "'\nexit 1\n");
    // The staged tree takes the place of the installed one, which is kept as the previous tree;
    // the watcher needs that one to go back to.
    ASSERT_TRUE(orvek::updater::swapIn(layout));
    arrangeRelaunchFromAnotherProcess(layout);
    ASSERT_TRUE(eventually([&] { return t.launches() == "broken\nold 1\n"; })) << t.launches();
    EXPECT_NE(t.installed().find("old"), std::string::npos);
    EXPECT_NE(itest::readFile(layout.failed + "/bin/orvek-menu-node").find("broken"), std::string::npos);
    EXPECT_FALSE(fs::exists(layout.previous));

    // Confirms through the descriptor it was given: it stays, and the one before is kept for the
    // application to remove.
    fs::remove(log);
    // Confirming means writing a byte to descriptor 3, which the script inherits from whoever
    // starts it. The script then ends, and that must not count as a failure any more.
    make(layout.staging, "printf y >&3\necho new >> '" + log + "'\n");
    ASSERT_TRUE(orvek::updater::swapIn(layout));
    arrangeRelaunchFromAnotherProcess(layout);
    ASSERT_TRUE(eventually([&] { return t.launches() == "new\n"; })) << t.launches();
    EXPECT_NE(t.installed().find("new"), std::string::npos);
    EXPECT_NE(itest::readFile(layout.previous + "/bin/orvek-menu-node").find("old"), std::string::npos);
}

TEST(UpdateInstaller, ALaunchThatFailsBecauseAnotherCopyRunsIsNotRolledBack) {
    // Another copy of the application holds the data folder: the new version's failure says
    // nothing about the version, and the running copy's tree must not be exchanged under it.
    adoptOrphans();
    Trees t;
    // Close-on-exec, so the programs started later do not inherit the descriptor; the lock is held
    // from here until the test closes it.
    const int lock = ::open((t.data + "/app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    t.make(t.layout.root, "echo old >> '" + t.log + "'\n");
    t.make(t.layout.staging, "echo new >> '" + t.log + "'\nexit 1\n");
    ASSERT_TRUE(orvek::updater::swapIn(t.layout));
    const pid_t helper = ::fork();
    if (helper == 0) ::_exit(orvek::updater::startRelaunchWatcher(t.layout, t.data) ? 0 : 1);
    // Waits for the helper, the watcher and whatever that starts. Only then does a log with just
    // "new" prove that no rollback follows; polling would pass too early.
    waitForAllChildren();
    EXPECT_EQ(t.launches(), "new\n");
    EXPECT_NE(t.installed().find("new"), std::string::npos);
    ::close(lock);
}

// A launch of a tree that was installed on the way out, with no relaunch watcher: it watches itself.
TEST(UpdateInstaller, ALaunchWithThePreviousTreeBesideItWatchesItself) {
    adoptOrphans();
    // How the forked process behaves: it confirms, ends alone, ends while the data folder's lock
    // is held, or ends having been started by a rollback.
    enum class Ending { confirms, failsAlone, failsBesideAnotherCopy, failsAfterARollback };
    // The application is played by a fork of this test and not by the script, so its own launch is
    // not logged. The launches field therefore names only what the watcher started.
    struct Case {
        const char* name;
        Ending ending;
        const char* launches;      // what ran after the launch
        const char* installed;     // whose tree is in place
        bool previousKept;
        bool failedKept;
        const char* note;          // the note on the version being installed, afterwards
    };
    const Case cases[] = {
        {"confirms", Ending::confirms, "", "new", false, false, "none"},
        {"fails", Ending::failsAlone, "old 1\n", "old", false, true, orvek::updater::rolledBackNote},
        {"fails beside another copy", Ending::failsBesideAnotherCopy, "", "new", true, false, orvek::updater::installingNote},
        // Started by a rollback itself: never exchanged back, so that two versions that both fail
        // cannot take turns.
        {"fails after a rollback", Ending::failsAfterARollback, "", "new", true, false, orvek::updater::installingNote},
    };
    for (const Case& c : cases) {
        // Fresh folders for each case, as a rollback moves the trees about.
        Trees t;
        // Both trees are in place and the note is written, as after an update that was installed
        // when the application quit.
        t.make(t.layout.previous, "echo old $ORVEK_UPDATE_ROLLED_BACK >> '" + t.log + "'\n");
        t.make(t.layout.root, "echo new >> '" + t.log + "'\n");
        itest::writeFile(t.data + "/" + orvek::updater::installingNote, "0.2.0\n");
        const int lock = ::open((t.data + "/app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // The file is opened in each case but locked in this one alone; an unlocked app.lock must
        // not hold up a rollback.
        if (c.ending == Ending::failsBesideAnotherCopy) {
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
        }

        // The launching application, which ends as the case says.
        const pid_t app = ::fork();
        if (app == 0) {
            // Set in the child only, so the cases after this one are not touched by it.
            if (c.ending == Ending::failsAfterARollback) ::setenv(orvek::updater::rolledBackVariable, "1", 1);
            orvek::updater::watchThisLaunch(t.layout, t.data);
            // Codes 2 and 3 match none of the expected results, so a launch watched when it should
            // not be, or not watched when it should, fails the comparison of the status.
            if (c.ending == Ending::failsAfterARollback && orvek::updater::launchIsWatched()) ::_exit(3);
            if (c.ending != Ending::failsAfterARollback && !orvek::updater::launchIsWatched()) ::_exit(2);
            // Confirming ends the watch, so the exit below gives 0. A launch after a rollback was
            // never watched and gives 0 too; the two that fail while watched give 1.
            if (c.ending == Ending::confirms) orvek::updater::confirmLaunch(&t.layout, t.data);
            ::_exit(orvek::updater::launchIsWatched() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(app, &status, 0), app);
        EXPECT_EQ(WEXITSTATUS(status), c.ending == Ending::confirms || c.ending == Ending::failsAfterARollback ? 0 : 1)
            << c.name;
        // The watcher outlives the application, so trees and notes are looked at only when it has
        // ended, and the lock is held until then.
        waitForAllChildren();
        ::close(lock);
        EXPECT_EQ(t.launches(), c.launches) << c.name;
        EXPECT_NE(t.installed().find(c.installed), std::string::npos) << c.name;
        EXPECT_EQ(fs::exists(t.layout.previous), c.previousKept) << c.name;
        EXPECT_EQ(fs::exists(t.layout.failed), c.failedKept) << c.name;
        // Checks both notes in each case, so one left behind beside the expected one is found;
        // "none" matches neither name.
        for (const char* note : {orvek::updater::installingNote, orvek::updater::rolledBackNote}) {
            EXPECT_EQ(fs::exists(t.data + "/" + note), std::string(note) == c.note) << c.name << ": " << note;
        }
    }
}

// A server that keeps the download alive with a trickle cannot hold it past the time its size allows.
TEST(ArchiveDownload, ATrickledDownloadEndsAtItsDeadline) {
    itest::TempDir tmp;
    // Ten bytes a second at most against a promised length of 1000, which would take about 100
    // seconds.
    itest::HostileServer server({"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "x", 100ms});
    ASSERT_GT(server.port, 0);
    const orvek::updater::ArchiveDownload::Pace pace{500ms, 1000};
    // Both values fit the pace's fixed time, plus the size divided by the rate, plus one second:
    // 500 ms + 1 s + 1 s here, and 120 s + 32768 s + 1 s for 512 MiB at the default pace.
    EXPECT_EQ(orvek::updater::ArchiveDownload::deadlineFor(1000, pace), 2500ms);
    EXPECT_EQ(orvek::updater::ArchiveDownload::deadlineFor(512u << 20, {}), 120s + 32769s);

    orvek::linux_shell::CurlHttpClient http;
    orvek::updater::ArchiveDownload download(http, pace);
    std::optional<orvek::Status> done;
    download.start(server.url("/a.tar"), tmp / "download.tar", 1000, [&](orvek::Status s) { done = std::move(s); });
    // The wait of 20 seconds lies between the deadline of 2.5 seconds and the 100 the trickle
    // would need, so success here means the deadline ended the download.
    ASSERT_TRUE(itest::spinUntil([&] { return done.has_value(); }, 20s)) << "still downloading";
    ASSERT_FALSE(done->ok());
    EXPECT_EQ(done->error().description, "the update service did not send the 1000 bytes in the time allowed for them");
}

}  // namespace
