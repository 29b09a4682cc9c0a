// The page's side of the window shell, injected by both native shells before
// any script of the page runs. It gives the page:
//
//   window.korvale.App.NAME(...args)  -> Promise: resolves with the method's
//       JSON result (null for none); rejects with an Error whose message is
//       the application's error text.
//   window.korvale.events.on(name, callback)  -> a function that unsubscribes
//   window.korvale.events.off(name, callback)
//
// Calls travel as one JSON text over the "korvale" script message handler;
// its reply (a JSON text, see app/shell/bridge.h) settles the promise. Events
// arrive through window.__korvaleDispatch(name, payload), which the shell
// evaluates.
(function () {
  'use strict';
  if (window.korvale) return;

  const methodNames = /*@METHODS@*/[];
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.korvale;

  function call(method, args) {
    if (!channel) return Promise.reject(new Error('应用通道不可用'));
    let message;
    try {
      message = JSON.stringify({ method: method, args: args });
    } catch (e) {
      return Promise.reject(new Error('参数无法编码：' + (e && e.message)));
    }
    return channel.postMessage(message).then(
      function (text) {
        let reply;
        try {
          reply = JSON.parse(text);
        } catch (e) {
          throw new Error('应用返回了无法解析的结果');
        }
        if (reply && reply.ok === true) return reply.result === undefined ? null : reply.result;
        throw new Error(reply && typeof reply.error === 'string' ? reply.error : '未知错误');
      },
      function (err) {
        throw new Error(err && err.message ? err.message : String(err));
      });
  }

  const App = {};
  methodNames.forEach(function (name) {
    App[name] = function () {
      return call(name, Array.prototype.slice.call(arguments));
    };
  });

  const listeners = new Map();  // event name -> Set of callbacks

  function off(name, callback) {
    const set = listeners.get(name);
    if (!set) return;
    set.delete(callback);
    if (set.size === 0) listeners.delete(name);
  }

  function on(name, callback) {
    if (typeof callback !== 'function') throw new TypeError('callback must be a function');
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    set.add(callback);
    return function () {
      off(name, callback);
    };
  }

  function dispatch(name, payload) {
    const set = listeners.get(name);
    if (!set) return;
    Array.from(set).forEach(function (callback) {
      try {
        callback(payload);
      } catch (e) {
        // One failing listener must not keep the event from the others; the
        // error still reaches the page's own error handler.
        setTimeout(function () {
          throw e;
        }, 0);
      }
    });
  }

  Object.defineProperty(window, 'korvale', {
    value: Object.freeze({
      App: Object.freeze(App),
      events: Object.freeze({ on: on, off: off }),
    }),
    enumerable: true,
  });
  Object.defineProperty(window, '__korvaleDispatch', { value: dispatch });
})();
