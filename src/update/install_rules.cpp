/*
 * Derives from the resources folder the installed tree and the sibling names an update uses,
 * decides from given facts whether this copy may replace itself, and supplies the dialog texts.
 * The functions share no state, and a layout says only where things would go, not that the folders
 * exist. Nor does a layout permit an update: a shared prefix gets one too, and
 * decideUpdatability() is what turns it down.
 */
#include "update/install_rules.h"

#include "platform/files.h"

namespace orvek::update {

namespace {

// Without a slash, find_last_of() gives npos, and npos + 1 wraps to 0, so the whole text is the
// name. A trailing slash gives an empty name.
std::string lastName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

}  // namespace

std::optional<InstallLayout> layoutForResources(const std::string& resources) {
    std::string path = resources;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // A relative path would make the sibling names below depend on the working directory, so it
    // yields no layout.
    if (path.empty() || path.front() != '/' || lastName(path) != "orvek-menu-node") return std::nullopt;
    const std::string lib = folderOf(path);
    if (lastName(lib) != "lib") return std::nullopt;
    // The root's own name is not tested: /usr/lib/orvek-menu-node gives the root /usr, which
    // isOwnTree() tells apart.
    const std::string root = folderOf(lib);
    // The top of the file system has no folder beside it to swap with.
    if (root.empty() || root == "/") return std::nullopt;
    const std::string parent = folderOf(root);
    // Hidden names beside the tree: a launcher or file manager lists only the tree itself.
    const std::string name = lastName(root);
    // The root /opt/orvek-menu-node gives /opt/.orvek-menu-node here, and
    // /opt/.orvek-menu-node.update for staging.
    const std::string beside = parent + (parent == "/" ? "" : "/") + "." + name;
    // Filled by position with four strings, so a changed order would still compile but mix up the
    // trees.
    return InstallLayout{root, beside + ".update", beside + ".previous", beside + ".failed"};
}

bool isOwnTree(const std::string& root) { return lastName(root) == "orvek-menu-node"; }

Updatability decideUpdatability(const InstallFacts& facts) {
    // Comes first, so a build folder counts as a development build even when it is not writable.
    if (facts.buildTree) return Updatability::developmentBuild;
    // The swap renames the tree inside its parent, so both must be writable. Default facts end
    // here.
    if (facts.sharedPrefix || !facts.rootWritable || !facts.parentWritable) return Updatability::packageManaged;
    return Updatability::updatable;
}

CheckAnswer upToDateAnswer(const std::string& running) {
    return {"Orvek Node is up to date",
            "Version " + running + " is the newest version. Automatic signed updates are checked hourly while "
            "the app is open."};
}

CheckAnswer olderOfferAnswer(const std::string& running, const std::string& offered) {
    return {"Orvek Node is up to date",
            "Version " + running + " is running. The update service offers version " + offered +
                ", which is older, so nothing was installed."};
}

CheckAnswer stagedAnswer(const std::string& version) {
    return {"Orvek Node " + version + " will be installed when Orvek Node quits",
            "The update has been downloaded and its signature verified. Orvek Node now stops the node, "
            "quits, installs the update and opens again; the node starts again if it was running."};
}

CheckAnswer rolledBackAnswer(const std::string& running, const std::string& offered) {
    return {"Orvek Node " + offered + " could not start on this computer",
            "Version " + offered + " was installed but could not start, so version " + running +
                " was put back. Orvek Node installs the next release that comes after it."};
}

// The reason becomes the whole informative text unchanged, so callers must pass wording fit for a
// person.
CheckAnswer failedAnswer(const std::string& reason) { return {"Orvek Node could not be updated", reason}; }

CheckAnswer staleFeedAnswer(const std::string& expired) {
    return {"The update service's answer is out of date",
            "Its signed answer expired on " + expired +
                ", so it cannot say whether a newer version exists; a network, cache or mirror between this "
                "computer and the update service may be holding on to an old copy. Orvek Node keeps checking "
                "hourly while the app is open."};
}

CheckAnswer downloadingAnswer(const std::string& version) {
    return {"Orvek Node " + version + " is being downloaded",
            "Orvek Node tells you when the update is ready to be installed."};
}

CheckAnswer packageManagedAnswer(const std::string& root) {
    return {"Updates come from your system's package manager",
            "This copy of Orvek Node is installed in " + root +
                ", which it cannot change itself. Update it the way you installed it, for example with "
                "\"sudo apt update && sudo apt upgrade\"."};
}

CheckAnswer developmentBuildAnswer(const std::string& root) {
    return {"Updates are off for a development build",
            "This copy of Orvek Node runs from the build folder " + root +
                ", which updates never replace. Install it with scripts/install to receive updates."};
}

}  // namespace orvek::update
