#include "app/app_delegate.h"
#include "common/hex.h"
#include "directory/announcement_key.h"
#include "directory/announcement_rules.h"

namespace orvek {

namespace {
const char* const announcementFailed = "Announcement unavailable; will retry";
}

Task<void> AppDelegate::announce(std::shared_ptr<platform::ChildProcess> node) {
    // Held only for this attempt: every way out of this coroutine, its destruction included, wipes it.
    Result<std::unique_ptr<AnnouncementKey>> loaded = loadAnnouncementKey(data);
    // Without both texts there is no message to sign, so no challenge is worth taking from the directory.
    const std::optional<AnnouncedNetwork> announced = announcedNetwork(manifest);
    if (!loaded || !announced) {
        announcement = announcementFailed;
        co_return;
    }
    std::unique_ptr<AnnouncementKey> key = std::move(loaded).value();

    // Built outside the co_await expression: g++ 12 mishandles initializer lists inside one.
    std::optional<Json> emptyBody = Json::object();
    Result<Json> challenge = co_await request(directory_.baseUrl + "/api/nodes/challenge", std::move(emptyBody));
    const std::optional<std::string> nonce = challenge ? challengeNonce(*challenge, manifest) : std::nullopt;
    if (!nonce) {
        announcement = announcementFailed;
        co_return;
    }

    // The node may have been stopped or replaced while the directory answered; an announcement for
    // it now would list a node that is not there, and the text it got from its end must stay.
    if (!node || process != node || !node->isRunning() || stopping) co_return;

    const std::optional<AnnouncementKey::Signature> signature =
        key->sign(announcementMessage(*announced, *nonce, port));
    const std::string publicKey = hex(key->publicKey());
    key.reset();  // not needed while the directory verifies
    if (!signature) {
        announcement = announcementFailed;
        co_return;
    }

    std::optional<Json> body = registerBody(*nonce, publicKey, port, hex(*signature));
    Result<Json> registered = co_await request(directory_.baseUrl + "/api/nodes/register", std::move(body));
    announcement = registered ? "Announced to " + directory_.host : announcementFailed;
}

}  // namespace orvek
