// The page's side of the native bridge.
//
// Calls: the page emits "__juce__invoke" {name, params, resultId} through
// window.__JUCE__.backend and the engine answers with "__juce__complete"
// {promiseId, result}. Pushes: the engine runs window.__tarnvelle_push__({event, data}).
(function () {
  "use strict";

  var pending = new Map();
  var nextPromiseId = 1;
  var pushListeners = new Map();
  var received = [];

  function backend() {
    return window.__JUCE__ && window.__JUCE__.backend;
  }

  if (backend()) {
    backend().addEventListener("__juce__complete", function (message) {
      var entry = pending.get(message.promiseId);
      if (!entry) return;
      pending.delete(message.promiseId);
      entry.resolve(message.result);
    });
  }

  function getNativeFunction(name) {
    return function () {
      var params = Array.prototype.slice.call(arguments);
      return new Promise(function (resolve, reject) {
        if (!backend()) {
          reject(new Error("The native bridge is not available."));
          return;
        }
        var promiseId = nextPromiseId++;
        pending.set(promiseId, { resolve: resolve, reject: reject });
        backend().emitEvent("__juce__invoke", { name: name, params: params, resultId: promiseId });
      });
    };
  }

  var nativeBridge = getNativeFunction("tarnvelleBridge");
  var nextRequestId = 1;

  // Sends {method, id, params}; resolves with the reply object.
  function call(method, params) {
    var id = "req-" + nextRequestId++;
    var text = JSON.stringify({ method: method, id: id, params: params || {} });
    return nativeBridge(text).then(function (reply) {
      return typeof reply === "string" ? JSON.parse(reply) : reply;
    });
  }

  function on(event, listener) {
    if (!pushListeners.has(event)) pushListeners.set(event, []);
    pushListeners.get(event).push(listener);
  }

  window.__tarnvelle_push__ = function (message) {
    if (!message || typeof message.event !== "string") return;
    received.push(message.event);
    if (received.length > 4096) received.splice(0, received.length - 4096);
    (pushListeners.get(message.event) || []).concat(pushListeners.get("*") || []).forEach(function (listener) {
      try {
        listener(message.data, message.event);
      } catch (e) {
        console.error(e);
      }
    });
  };

  window.tarnvelle = {
    getNativeFunction: getNativeFunction,
    callRaw: nativeBridge,
    call: call,
    on: on,
    receivedEvents: received,
    pendingCalls: function () { return pending.size; }
  };
})();
