/*
 * Holds both halves of the reply format: the script that gives pages `invoke`, and the function
 * that writes what it parses. A reply has one key, `ok` or `error`, and the script tests for
 * `error` by presence, so even an empty error text rejects the promise.
 */
#include "app/page_bridge.h"

namespace app {
namespace {

// The built-ins are captured up front, so a page that later replaces JSON.parse does not change
// `invoke`.
constexpr std::string_view kBridgeScript = R"JS((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.kestrav;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const has = Object.prototype.hasOwnProperty;
  const invoke = (cmd, args) => {
    let message;
    try {
      message = stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(message).then((text) => {
      const reply = parse(text);
      if (has.call(reply, 'error')) throw reply.error;
      return reply.ok;
    });
  };
  Object.defineProperty(window, '__KESTRAV__', {
    value: Object.freeze({ core: Object.freeze({ invoke }) }),
  });
})();
)JS";

}  // namespace

std::string_view page_bridge_script() {
  return kBridgeScript;
}

std::string bridge_reply(const CommandAnswer& answer) {
  nlohmann::ordered_json reply;
  if (answer) {
    reply["ok"] = *answer;
  } else {
    reply["error"] = answer.error();
  }
  // Invalid UTF-8 in a value becomes U+FFFD rather than failing the reply.
  return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace app
