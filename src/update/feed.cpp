/*
 * Turns the text of an update feed into a Release and answers the questions asked about it:
 * whether it suits this product, architecture and time, whether it is newer than the running
 * version, and which delta starts from that version. parseFeed checks the form of the fields and
 * keeps the times both as written and as parsed. The statement functions rebuild from that Release
 * the exact text that belongs to a signature. Parsing only reads signatures; it does not verify
 * them. A fault in a main field refuses the feed, whereas a malformed delta is merely left out.
 */
#include "update/feed.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/hex.h"
#include "common/url_rule.h"
#include "common/bounded_json.h"
#include "update/version.h"

namespace orvek::update {

namespace {

using Json = nlohmann::json;

// Gives null both for a missing field and for one of another type, so callers need one test. The
// pointer leads into `object` and is valid only as long as that is.
const Json* field(const Json& object, const char* name, Json::value_t type) {
    auto it = object.find(name);
    if (it == object.end() || it->type() != type) return nullptr;
    return &*it;
}

// One entry of "deltas"; nothing for one that is not well formed.
std::optional<Delta> readDelta(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    Delta delta;
    const Json* from = field(entry, "from", Json::value_t::string);
    if (!from || !parseVersion(from->get<std::string>())) return std::nullopt;
    delta.from = from->get<std::string>();
    const Json* url = field(entry, "url", Json::value_t::string);
    if (!url || !isTrustworthyAddress(url->get<std::string>())) return std::nullopt;
    delta.url = url->get<std::string>();
    auto size = entry.find("size");
    // A negative size or one with a fraction, even 5.0, is not held as an unsigned number and is
    // refused here, before get could convert it.
    if (size == entry.end() || !size->is_number_unsigned()) return std::nullopt;
    delta.size = size->get<std::uint64_t>();
    if (delta.size == 0 || delta.size > maxArchiveBytes) return std::nullopt;
    // Generic because it fills the signature as well as the digests; what it accepts depends on
    // the type of `out`.
    auto digest = [&](const char* name, auto& out) {
        const Json* value = field(entry, name, Json::value_t::string);
        return value && parseHex(value->get<std::string>(), out);
    };
    if (!digest("from_contents", delta.fromContents) || !digest("contents", delta.contents) ||
        !digest("sha256", delta.sha256) || !digest("signature", delta.signature))
        return std::nullopt;
    return delta;
}

}  // namespace

// The test for an empty rest must come before front(), which may not be called on an empty string.
bool isTrustworthyAddress(const std::string& url) {
    const JudgedAddress judged = judgeAddress(url);
    // A file on the service, so a path.
    return judged.verdict == AddressVerdict::allowed && !judged.address.rest.empty() &&
           judged.address.rest.front() == '/';
}

// An override that does not pass is an error and does not fall back to the built-in address, so a
// mistyped setting is noticed.
Result<std::string> feedUrl(const std::optional<std::string>& override, const std::string& architecture) {
    if (!override) return "https://updates.orvek.network/linux/" + architecture + "/feed.json";
    const std::string& value = *override;
    if (!isTrustworthyAddress(value))
        return Error{std::string(feedUrlVariable) +
                     " must be an https:// address, or an http:// address of this computer "
                     "(localhost, 127.0.0.1 or [::1]), with the path of the feed: \"" + value + "\" is not."};
    return value;
}

// Checks run in a fixed order and the first failure gives the message. The messages start with
// "it" or "its", so the caller has to supply the words before them.
Result<Release> parseFeed(const std::string& text) {
    Result<Json> parsed = parseBoundedJson(text);
    if (!parsed) return Error{"it is " + parsed.error().description};
    if (!parsed->is_object()) return Error{"it is not a JSON object"};
    const Json& feed = *parsed;

    Release release;
    const Json* version = field(feed, "version", Json::value_t::string);
    if (!version) return Error{"it names no version"};
    release.version = version->get<std::string>();
    auto parts = parseVersion(release.version);
    if (!parts) return Error{"its version \"" + release.version + "\" is not a version number"};
    release.versionParts = std::move(*parts);

    const Json* url = field(feed, "url", Json::value_t::string);
    if (!url) return Error{"it names no archive address"};
    release.url = url->get<std::string>();
    if (!isTrustworthyAddress(release.url))
        return Error{"its archive address \"" + release.url + "\" is neither https:// nor on this computer"};

    auto size = feed.find("size");
    if (size == feed.end() || !size->is_number_unsigned()) return Error{"it names no archive size"};
    release.size = size->get<std::uint64_t>();
    if (release.size == 0 || release.size > maxArchiveBytes)
        return Error{"its archive size " + std::to_string(release.size) + " is not between 1 byte and 512 MiB"};

    const Json* sha = field(feed, "sha256", Json::value_t::string);
    if (!sha || !parseHex(sha->get<std::string>(), release.sha256))
        return Error{"its SHA-256 is not 64 hexadecimal digits"};
    // The statement's words are one per line: a line feed inside one would let it say two things.
    auto word = [&](const char* name, std::string& out) {
        const Json* value = field(feed, name, Json::value_t::string);
        if (!value) return false;
        out = value->get<std::string>();
        // Leaves the visible ASCII characters, 0x21 to 0x7E. Bytes of 0x80 and above fail whether
        // char is signed or not: as negative numbers they are below ' ', as positive ones above
        // 126.
        return !out.empty() && out.size() <= 64 &&
               std::all_of(out.begin(), out.end(), [](char c) { return c > ' ' && c < 127; });
    };
    if (!word("product", release.product)) return Error{"it names no product"};
    if (!word("architecture", release.architecture)) return Error{"it names no architecture"};
    // Keeps the text next to the parsed time because releaseStatement and deltaStatement repeat it
    // as the feed wrote it.
    auto time = [&](const char* name, const char* what, std::string& written,
                    std::chrono::sys_seconds& out) -> Status {
        const Json* value = field(feed, name, Json::value_t::string);
        if (!value) return Error{std::string("it names no ") + what};
        written = value->get<std::string>();
        auto when = parseUtcTime(written);
        if (!when) return Error{std::string("its ") + what + " \"" + written + "\" is not a time such as 2027-01-18T12:00:00Z"};
        out = *when;
        return {};
    };
    if (Status read = time("signed", "signing time", release.signedText, release.signedAt); !read) return read.error();
    if (Status read = time("expires", "expiry", release.expiresText, release.expires); !read) return read.error();
    // Equal times pass. From here on the span between them is not negative, which judgeRelease
    // needs when it takes a tenth of it.
    if (release.expires < release.signedAt) return Error{"it expires before it was signed"};

    const Json* signature = field(feed, "signature_v2", Json::value_t::string);
    if (!signature || !parseHex(signature->get<std::string>(), release.signature))
        return Error{"its signature is not 128 hexadecimal digits"};

    // Deltas are optional: a missing list or one that is no array leaves the release without any.
    if (auto deltas = feed.find("deltas"); deltas != feed.end() && deltas->is_array())
        for (const Json& entry : *deltas) {
            // Counts the deltas kept, not the entries seen, so malformed ones do not use up the
            // limit.
            if (release.deltas.size() == maxDeltas) break;
            if (auto delta = readDelta(entry)) release.deltas.push_back(std::move(*delta));
        }
    return release;
}

// The order, the spelling and the final line feed all belong to the statement: changing one byte
// makes a signature over the old text fail. Size and digest are written anew from the parsed
// values, the times are copied from the feed. The archive's address is not included; the size and
// SHA-256 describe the file itself.
std::string releaseStatement(const Release& release) {
    return "orvek-menu-node release 2\nproduct " + release.product + "\narchitecture " + release.architecture +
           "\nversion " + release.version + "\nsize " + std::to_string(release.size) + "\nsha256 " +
           hex(release.sha256) + "\nsigned " + release.signedText + "\nexpires " +
           release.expiresText + "\n";
}

// Product, architecture, version and both times come from the release, so the text ties a delta to
// the release that lists it. Its first line differs from that of releaseStatement, which keeps the
// two kinds of statement apart.
std::string deltaStatement(const Release& release, const Delta& delta) {
    return "orvek-menu-node delta 1\nproduct " + release.product + "\narchitecture " + release.architecture +
           "\nversion " + release.version + "\ncontents " + hex(delta.contents) + "\nfrom " + delta.from +
           "\nfrom-contents " + hex(delta.fromContents) + "\nsize " + std::to_string(delta.size) + "\nsha256 " +
           hex(delta.sha256) + "\nsigned " + release.signedText + "\nexpires " + release.expiresText + "\n";
}

// Compares the version's text exactly, not its parsed parts, and takes the first match. The
// pointer leads into release.deltas, so the release must outlive it and the list must stay
// unchanged; null means that no delta starts from `running`.
const Delta* deltaFrom(const Release& release, const std::string& running) {
    for (const Delta& delta : release.deltas)
        if (delta.from == running) return &delta;
    return nullptr;
}

Mismatch judgeRelease(const Release& release, const std::string& architecture, std::chrono::system_clock::time_point now) {
    if (release.product != productName) return Mismatch::product;
    if (release.architecture != architecture) return Mismatch::architecture;
    // Tolerates a clock that runs ahead, but by no more than a tenth of the release's lifetime:
    // one valid for 10 hours gets at most 1 hour, even if allowedClockDifference is longer. The
    // type is spelled out because std::min needs both durations to be the same.
    const auto allowance = std::min<std::chrono::system_clock::duration>(allowedClockDifference,
                                                                         (release.expires - release.signedAt) / 10);
    if (now > release.expires + allowance) return Mismatch::expired;
    return Mismatch::none;
}

std::optional<std::chrono::sys_seconds> parseUtcTime(const std::string& text) {
    // Exactly YYYY-MM-DDTHH:MM:SSZ: one form, so that the signed text and the time agree.
    static constexpr const char* shape = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != 20) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' in the shape stands for any digit, and every other character must match itself.
        // This also means that std::stoi below sees nothing but digits and at most four of them,
        // so it cannot throw.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return std::nullopt;
    }
    auto number = [&](std::size_t at, std::size_t length) { return std::stoi(text.substr(at, length)); };
    using namespace std::chrono;
    const year_month_day date{year{number(0, 4)}, month{static_cast<unsigned>(number(5, 2))},
                              day{static_cast<unsigned>(number(8, 2))}};
    const int hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
    // The shape alone lets "2027-02-30" or month 13 through; ok() refuses them before the date is
    // converted to days. A leap second written as 60 is refused as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    return sys_days{date} + hours{hour} + minutes{minute} + seconds{second};
}

Offer compareWithRunning(const Release& release, const std::vector<unsigned long>& running) {
    const int order = compareVersions(release.versionParts, running);
    return order > 0 ? Offer::newer : order == 0 ? Offer::same : Offer::older;
}

}  // namespace orvek::update
