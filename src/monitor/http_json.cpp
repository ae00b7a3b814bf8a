/*
 * Sends one HTTP request and yields the reply as a JSON object or an error value; rpc() takes the
 * same path to the local node, with the command as a POST body.
 */
#include "app/app_delegate.h"
#include "monitor/refresh_rules.h"
#include "common/bounded_json.h"

namespace orvek {

Task<Result<Json>> AppDelegate::request(std::string url, std::optional<Json> body) {
    platform::HttpRequest req;
    req.url = std::move(url);
    // Reads req.url, since url has just been moved from.
    req.timeout = requestTimeout(req.url);
    if (body) {
        req.method = "POST";
        req.header = {"Content-Type", "application/json"};
        try {
            req.body = body->dump();
        } catch (const Json::exception& e) {  // text that is not UTF-8 cannot be written as JSON
            co_return Error{e.what()};
        }
    }

    Result<platform::HttpResponse> reply = co_await send(platform_.http, std::move(req));
    if (!reply) co_return reply.error();
    // Any other status fails, even 204, before the body is parsed.
    if (reply->status != 200) co_return NodeError{"Service unavailable"};

    Result<Json> parsed = parseBoundedJson(reply->body);
    if (!parsed) co_return Error{"The reply is " + parsed.error().description + "."};
    if (!parsed->is_object()) co_return Error{"The reply is not a JSON object."};
    co_return std::move(*parsed);
}

Task<Result<Json>> AppDelegate::rpc(Json command) {
    // The node listens on the IPv6 loopback only.
    co_return co_await request("http://[::1]:" + std::to_string(port + 1), std::move(command));
}

}  // namespace orvek
