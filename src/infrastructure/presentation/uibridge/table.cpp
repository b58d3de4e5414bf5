// The fixed table of page operations and the page-side script made from it.
// Only the operations in this table reach App; its hooks are not in it.
#include <unordered_map>

#include <fmt/format.h>

#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

// Builds the ordered list of operations the page may call, finds one by name, and writes the page
// script from the same list, so the script and the lookup know the same names. The list is made on
// first use, and the other functions here read it through OpTable. It must not change after that,
// because the lookup index keeps pointers into it.
const std::vector<Op>& OpTable() {
  // A local static is initialised once, even if several threads make the first call together. The
  // order of the add calls is the order in which Operations and the script list the names.
  static const std::vector<Op> table = [] {
    std::vector<Op> ops;
    addCallOps(ops);
    addHistoryOps(ops);
    addUpdateOps(ops);
    addAccountOps(ops);
    addContactOps(ops);
    addProfileOps(ops);
    addSettingsOps(ops);
    addAgentOps(ops);
    return ops;
  }();
  return table;
}

// Answers nullptr for a name outside the table, so the caller must test the result before using
// it.
const Op* FindOp(std::string_view name) {
  static const std::unordered_map<std::string_view, const Op*> index = [] {
    std::unordered_map<std::string_view, const Op*> m;
    // emplace keeps the first entry of a name. A second operation with the same name would still
    // be listed by Operations but never be found here.
    for (const Op& op : OpTable()) m.emplace(op.Name, &op);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::vector<std::string_view> Operations() {
  std::vector<std::string_view> names;
  for (const Op& op : OpTable()) names.push_back(op.Name);
  return names;
}

std::string ShimScript() {
  Json names = Json::array();
  for (const Op& op : OpTable()) names.push_back(op.Name);
  // This text is a fmt format: literal braces are doubled, and the one single pair takes the JSON
  // array of names. The early return keeps existing subscriptions if the script runs twice, and
  // emit walks a copy of the list so a handler may unsubscribe during delivery.
  return fmt::format(R"js(// The bound object of the page: generated from the bridge's operation table.
(function () {{
  'use strict';
  if (window.uibridge) return;
  var OPS = {};
  var handlers = Object.create(null);

  // window.__uibridgeCall(op, argsJson) is the front end's transport; it
  // resolves to the result envelope (an object or its JSON text) and rejects
  // when the call cannot be made.
  function invoke(op, args) {{
    var transport = window.__uibridgeCall;
    if (typeof transport !== 'function') {{
      return Promise.reject(new Error('uibridge: no transport'));
    }}
    var argsJson;
    try {{
      argsJson = JSON.stringify(args);
    }} catch (e) {{
      return Promise.reject(e);
    }}
    return Promise.resolve(transport(op, argsJson)).then(function (r) {{
      return typeof r === 'string' ? JSON.parse(r) : r;
    }});
  }}

  var app = Object.create(null);
  OPS.forEach(function (op) {{
    app[op] = function () {{
      return invoke(op, Array.prototype.slice.call(arguments));
    }};
  }});
  Object.freeze(app);

  // Subscribes handler to the wire event `name`; answers the function that
  // ends the subscription.
  function on(name, handler) {{
    if (typeof handler !== 'function') return function () {{}};
    (handlers[name] = handlers[name] || []).push(handler);
    return function () {{
      var list = handlers[name] || [];
      var i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    }};
  }}

  // Delivers one wire event; a handler that throws does not stop the others.
  function emit(name, payload) {{
    (handlers[name] || []).slice().forEach(function (h) {{
      try {{
        h(payload);
      }} catch (e) {{
        if (window.console) console.error(e);
      }}
    }});
  }}

  Object.defineProperty(window, 'uibridge', {{
    value: Object.freeze({{ App: app, on: on, __emit: emit }}),
    writable: false,
    configurable: false
  }});
}})();
)js",
                     Dump(names));
}

}  // namespace tovu::uibridge
