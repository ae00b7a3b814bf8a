/*
 * Writes and reads the text parts of a delta: listing lines, manifest lines and the header. A
 * file's manifest line is built from its listing line, so the two forms share their first fields.
 * Reading goes in two steps: parseDeltaHeader gives the header and the position where the manifest
 * starts, and parseManifest takes the manifest's text with the payload's size and gives the parts
 * in order. Both stop at the first fault with an Error, so a caller gets a complete result or
 * none.
 */
#include "update/delta_rules.h"

#include <algorithm>
#include <charconv>

#include "common/hex.h"
#include "update/tar_rules.h"
#include "update/version.h"

namespace orvek::update {

namespace {

constexpr std::string_view deltaMagic = "orvek-menu-node delta 1\n";

// Cuts at each tab and keeps empty fields: "l\ta\t" gives three, and an empty line gives one empty
// field. There is thus always an f[0] for parseManifest to look at. The views point into the text
// behind `line` and must not outlive it.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', pos);
        out.push_back(line.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos));
        if (tab == std::string_view::npos) return out;
        pos = tab + 1;
    }
}

// Plain decimal: no sign, no leading zero before other digits, nothing after.
bool number(std::string_view text, std::uint64_t& out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits; a 20-digit number above it is
    // refused by from_chars as out of range. "0" passes, "007" does not.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text.front() == '0')) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars stops without an error at the first character that is no digit, so "12x" is
    // caught only by comparing where it ended.
    return error == std::errc{} && end == text.data() + text.size();
}

bool digest(std::string_view text, Digest& out) { return parseHex(std::string(text), out); }

}  // namespace

bool isListableName(std::string_view name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
    // pass for a control character. An empty name counts as listable, which parseManifest needs
    // for the unused target of files and folders.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

std::string listingLine(const TreeEntry& entry) {
    switch (entry.kind) {
        case TreeEntry::Kind::directory: return "d\t" + entry.path + "\n";
        case TreeEntry::Kind::symlink: return "l\t" + entry.path + "\t" + entry.target + "\n";
        case TreeEntry::Kind::file: break;
    }
    return std::string("f\t") + (entry.executable ? "x" : "-") + "\t" + std::to_string(entry.size) + "\t" +
           hex(entry.sha256) + "\t" + entry.path + "\n";
}

std::string manifestLine(const DeltaPart& part) {
    std::string line = listingLine(part.entry);
    if (part.entry.kind != TreeEntry::Kind::file) return line;
    // Without its line feed the listing line can take three more fields: five and three make the
    // eight that parseManifest asks of a file. A `same` part must have offset and length 0, or
    // parseManifest refuses the line.
    line.pop_back();
    const char* source = part.source == DeltaPart::Source::same ? "s" : part.source == DeltaPart::Source::patch ? "p" : "w";
    return line + "\t" + source + "\t" + std::to_string(part.offset) + "\t" + std::to_string(part.length) + "\n";
}

// The lines stand in the order in which parseDeltaHeader asks for them. It does not search for a
// key, so a change of order or spelling must be made in both.
std::string deltaHeaderText(const DeltaHeader& header) {
    return std::string(deltaMagic) + "version " + header.version + "\ncontents " + hex(header.contents) + "\nfrom " +
           header.from + "\nfrom-contents " + hex(header.fromContents) + "\nmanifest " +
           std::to_string(header.manifestBytes) + "\n";
}

Result<std::pair<DeltaHeader, std::size_t>> parseDeltaHeader(std::string_view text) {
    const Error damaged{"its header is damaged"};
    if (text.substr(0, deltaMagic.size()) != deltaMagic) return Error{"it is not a delta of Orvek Node"};
    std::size_t pos = deltaMagic.size();
    auto next = [&](std::string_view key, std::string_view& value) {
        const std::size_t end = text.find('\n', pos);
        // `end` counts from the start of the text, so the limit bounds the whole header and not
        // each line.
        if (end == std::string_view::npos || end > maxDeltaHeaderBytes) return false;
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        // The space after the key is checked so that "from" does not match a "from-contents" line,
        // which has a '-' in that place.
        if (line.substr(0, key.size()) != key || line.size() <= key.size() || line[key.size()] != ' ') return false;
        value = line.substr(key.size() + 1);
        return true;
    };
    DeltaHeader header;
    std::string_view version, contents, from, fromContents, manifest;
    if (!next("version", version) || !next("contents", contents) || !next("from", from) ||
        !next("from-contents", fromContents) || !next("manifest", manifest))
        return damaged;
    header.version = version;
    header.from = from;
    if (!parseVersion(header.version) || !parseVersion(header.from) || !digest(contents, header.contents) ||
        !digest(fromContents, header.fromContents) || !number(manifest, header.manifestBytes) ||
        header.manifestBytes > maxManifestBytes)
        return damaged;
    // `pos` now stands just past the line feed of the "manifest" line, on the manifest's first
    // byte.
    return std::pair{header, pos};
}

// An empty text gives an empty list. The last line needs its line feed like the others, so a
// manifest cut off inside a line is noticed.
Result<std::vector<DeltaPart>> parseManifest(std::string_view text, std::uint64_t payloadBytes) {
    std::vector<DeltaPart> parts;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) return Error{"its manifest ends in the middle of a line"};
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const auto f = fields(line);
        const Error damaged{"its manifest is damaged near \"" + std::string(line.substr(0, 80)) + "\""};
        DeltaPart part;
        TarEntry checked;
        TreeEntry& entry = part.entry;
        // The number of fields is tested before any field after f[0] is indexed.
        if (f[0] == "d" && f.size() == 2) {
            entry.kind = TreeEntry::Kind::directory;
            checked.kind = TarEntry::Kind::directory;
            entry.path = f[1];
        } else if (f[0] == "l" && f.size() == 3) {
            entry.kind = TreeEntry::Kind::symlink;
            checked.kind = TarEntry::Kind::symlink;
            entry.path = f[1];
            entry.target = checked.linkTarget = f[2];
        } else if (f[0] == "f" && f.size() == 8 && (f[1] == "x" || f[1] == "-")) {
            entry.kind = TreeEntry::Kind::file;
            checked.kind = TarEntry::Kind::file;
            entry.executable = f[1] == "x";
            entry.path = f[4];
            if (!number(f[2], entry.size) || !digest(f[3], entry.sha256) || !number(f[6], part.offset) ||
                !number(f[7], part.length))
                return damaged;
            if (f[5] == "s") part.source = DeltaPart::Source::same;
            else if (f[5] == "p") part.source = DeltaPart::Source::patch;
            else if (f[5] == "w") part.source = DeltaPart::Source::whole;
            else return damaged;
            const bool carried = part.source != DeltaPart::Source::same;
            // The subtraction comes after the offset test, so it cannot wrap, while offset +
            // length could. With a payload of 100 bytes, offset 90 and length 10 pass because 100
            // - 90 = 10; length 11 is refused.
            if (carried ? part.length == 0 || part.offset > payloadBytes || part.length > payloadBytes - part.offset
                        : part.offset != 0 || part.length != 0)
                return damaged;
        } else {
            return damaged;
        }
        if (!isListableName(entry.path) || !isListableName(entry.target)) return damaged;
        checked.path = entry.path;
        auto clean = checkEntry(checked);
        if (!clean) return Error{"it holds an entry that may not be installed: " + clean.error().description};
        // Exactly as a listing writes it, so that what is built and what is listed cannot differ by a "./".
        if (*clean != entry.path || entry.path.empty()) return damaged;
        // Strictly less, so a repeated path fails too. The comparison is by bytes over the whole
        // path: "a-b" comes before "a/b", since '-' is 0x2D and '/' is 0x2F.
        if (!parts.empty() && !(parts.back().entry.path < entry.path))
            return Error{"its manifest is not in order at \"" + entry.path + "\""};
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace orvek::update
