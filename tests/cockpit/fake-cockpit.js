// Stands in for the web console's cockpit.js in pagetest.mjs: the page's
// D-Bus client answers from window.FAKE_SERVICE (set before the page's
// scripts run), records every call in window.fakeCalls, and
// window.fakeEmit(interface, member, args) delivers a signal to the page.
// What the page does with a service newer than the one in this tree (one
// with repositories and health properties) is tried this way.
(function () {
    "use strict";

    const subscribers = [];
    window.fakeCalls = [];

    window.fakeEmit = function (iface, member, args) {
        for (const { match, callback } of subscribers) {
            if ((!match.interface || match.interface === iface) && (!match.member || match.member === member))
                callback(match.path || "/", iface, member, args);
        }
    };

    function superuserProxy() {
        return {
            valid: true,
            Current: window.FAKE_SERVICE.superuser || "root",
            addEventListener() {},
            wait(callback) {
                callback();
            },
        };
    }

    function client() {
        return {
            call(path, iface, method, args, options) {
                window.fakeCalls.push({ path, iface, method, args, type: options ? options.type : undefined });
                const answer = window.FAKE_SERVICE.answer(iface, method, args);
                if (answer instanceof Error)
                    return Promise.reject(answer);
                return Promise.resolve(answer);
            },
            subscribe(match, callback) {
                subscribers.push({ match, callback });
                return { remove() {} };
            },
            addEventListener() {},
            proxy() {
                return superuserProxy();
            },
        };
    }

    window.cockpit = {
        language: "en",
        gettext: text => text,
        format(template, ...args) {
            return template.replace(/\$(\d+)/g, (whole, index) => String(args[Number(index)]));
        },
        message: problem => problem,
        translate() {},
        locale() {},
        dbus(name, options) {
            return client(name, options);
        },
    };
}());
