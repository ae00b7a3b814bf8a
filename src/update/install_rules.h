#pragma once
// Where an update goes, whether it may go there, and what "Check for Updates…" says.
#include <optional>
#include <string>

namespace orvek::update {

// An installed tree and the folders beside it that an update uses. All in one parent folder, so
// that swapping them is a rename within one file system.
struct InstallLayout {
    std::string root;      // …/orvek-menu-node: bin/, lib/orvek-menu-node/, share/
    std::string staging;   // the next version, unpacked and checked, waiting to be swapped in
    std::string previous;  // the version swapped out, kept until its successor has launched
    std::string failed;    // a version that could not launch, once the previous one is back
};

// The tree that holds `resources` (…/lib/orvek-menu-node); nothing when the resources are not in
// such a tree.
std::optional<InstallLayout> layoutForResources(const std::string& resources);

struct InstallFacts {
    bool rootWritable = false;    // the tree itself, and
    bool parentWritable = false;  // the folder it sits in, where it is swapped
    bool buildTree = false;       // the tree is a build folder (it holds CMakeCache.txt)
    // The tree is a prefix shared with other software (/usr, /usr/local, …) rather than a folder of
    // our own named orvek-menu-node: it is its package manager's, even for a user who may write it.
    bool sharedPrefix = false;
};

enum class Updatability { updatable, packageManaged, developmentBuild };

Updatability decideUpdatability(const InstallFacts& facts);

// Whether the tree at `root` is a folder of our own rather than a shared prefix.
bool isOwnTree(const std::string& root);

// The texts of the dialog that answers "Check for Updates…".
struct CheckAnswer {
    std::string message;
    std::string informative;
};

CheckAnswer upToDateAnswer(const std::string& running);
CheckAnswer olderOfferAnswer(const std::string& running, const std::string& offered);
CheckAnswer stagedAnswer(const std::string& version);
CheckAnswer rolledBackAnswer(const std::string& running, const std::string& offered);
CheckAnswer failedAnswer(const std::string& reason);
// The feed's signed expiry has passed: it may be a copy kept by something between us and the
// service, so it says nothing about newer releases. `expired` as "2027-01-18 12:00 UTC".
CheckAnswer staleFeedAnswer(const std::string& expired);
CheckAnswer downloadingAnswer(const std::string& version);
CheckAnswer packageManagedAnswer(const std::string& root);
CheckAnswer developmentBuildAnswer(const std::string& root);

}  // namespace orvek::update
