// The Subscriptions page: everything it shows and does goes through
// io.orvel.Subscription1 on the system bus (orvel-subscriptiond). It spawns
// no command and parses no text: the service's records are dictionaries
// with "code", "message" and "details", and its message is what an
// administrator is shown when something fails.
/* global cockpit */
(function () {
    "use strict";

    const _ = cockpit.gettext;

    const BUS_NAME = "io.orvel.Subscription1";
    const PATH = "/io/orvel/Subscription1";
    const IFACE = "io.orvel.Subscription1";
    const PROPERTIES = "org.freedesktop.DBus.Properties";
    // Certificates that end within this many days are announced.
    const WARN_DAYS = 30;
    const DAY = 24 * 3600;
    // Organisation-wide content access: nothing to attach.
    const ORG_MODES = ["org_environment", "organization"];

    // Argument signatures of the methods this page calls; a method the
    // service does not have is left alone (see state.methods).
    const SIGNATURES = {
        Status: "",
        Identity: "b",
        ListPools: "ss",
        Register: "sssa{sv}",
        RegisterWithActivationKeys: "sasa{sv}",
        Unregister: "",
        Attach: "s",
        Remove: "s",
        Refresh: "",
    };

    const state = {
        // Method name -> input signature, from the service's introspection.
        methods: null,
        admin: false,
        busy: null,
        status: null,
        identity: null,
        properties: {},
        installed: null,
        consumed: null,
        available: null,
        repositories: null,
        pattern: "",
        // The outcome of the last refresh run from this page, until the
        // service reports its own.
        lastRefresh: null,
    };

    let client = null;

    // -- small helpers --------------------------------------------------------

    function $(id) {
        return document.getElementById(id);
    }

    function h(tag, attrs, ...children) {
        const element = document.createElement(tag);
        for (const [name, value] of Object.entries(attrs || {})) {
            if (value === undefined || value === null || value === false)
                continue;
            if (name === "class")
                element.className = value;
            else if (name.startsWith("on"))
                element.addEventListener(name.substring(2), value);
            else if (name === "text")
                element.textContent = value;
            else
                element.setAttribute(name, value === true ? "" : value);
        }
        for (const child of children.flat()) {
            if (child === null || child === undefined || child === false)
                continue;
            element.append(typeof child === "string" ? document.createTextNode(child) : child);
        }
        return element;
    }

    function show(element, visible) {
        element.classList.toggle("orvel-hidden", !visible);
    }

    // cockpit.dbus hands variants as {t, v}; the page works on plain values.
    function plain(value) {
        if (Array.isArray(value))
            return value.map(plain);
        if (value && typeof value === "object") {
            if ("t" in value && "v" in value && Object.keys(value).length === 2)
                return plain(value.v);
            const result = {};
            for (const [key, inner] of Object.entries(value))
                result[key] = plain(inner);
            return result;
        }
        return value;
    }

    function formatDate(seconds) {
        if (!seconds)
            return _("unknown");
        return new Date(seconds * 1000).toLocaleDateString(cockpit.language || undefined,
                                                          { year: "numeric", month: "long", day: "numeric" });
    }

    function formatTime(value) {
        if (typeof value === "number" && value > 0)
            return new Date(value * 1000).toLocaleString(cockpit.language || undefined);
        if (typeof value === "string" && value !== "") {
            const parsed = Date.parse(value);
            return isNaN(parsed) ? value : new Date(parsed).toLocaleString(cockpit.language || undefined);
        }
        return null;
    }

    // The pool's end as the server gives it (a date string), else the
    // product record's validity.
    function endDate(text, notAfter) {
        const parsed = text ? Date.parse(text) : NaN;
        if (!isNaN(parsed))
            return formatDate(parsed / 1000);
        return notAfter ? formatDate(notAfter) : (text || "");
    }

    function daysLeft(seconds) {
        return Math.floor((seconds - Date.now() / 1000) / DAY);
    }

    function emptyState(text) {
        return h("div", { class: "pf-v6-c-empty-state pf-m-xs" },
                 h("div", { class: "pf-v6-c-empty-state__content" },
                   h("div", { class: "pf-v6-c-empty-state__body", text })));
    }

    function table(label, headings, rows) {
        return h("table", { class: "pf-v6-c-table pf-m-compact pf-m-grid-md", role: "grid", "aria-label": label },
                 h("thead", { class: "pf-v6-c-table__thead" },
                   h("tr", { class: "pf-v6-c-table__tr" },
                     headings.map(text => h("th", { class: "pf-v6-c-table__th", scope: "col", text })))),
                 h("tbody", { class: "pf-v6-c-table__tbody" },
                   rows.map(cells => h("tr", { class: "pf-v6-c-table__tr" },
                                       cells.map((cell, i) => h("td", { class: "pf-v6-c-table__td", "data-label": headings[i] },
                                                                cell))))));
    }

    function label(text, color) {
        return h("span", { class: "pf-v6-c-label pf-m-compact pf-m-" + color },
                 h("span", { class: "pf-v6-c-label__content" }, h("span", { class: "pf-v6-c-label__text", text })));
    }

    // -- alerts ---------------------------------------------------------------

    // Every failure is shown with the service's own message, which names the
    // cause (which host, which file, what to run).
    function alert(kind, title, text) {
        const item = h("li", { class: "pf-v6-c-alert-group__item" },
                       h("div", { class: "pf-v6-c-alert pf-m-" + kind, role: kind === "danger" ? "alert" : "status" },
                         h("div", { class: "pf-v6-c-alert__icon", "aria-hidden": "true", text: kind === "success" ? "✓" : "!" }),
                         h("p", { class: "pf-v6-c-alert__title", text: title }),
                         h("div", { class: "pf-v6-c-alert__action" },
                           h("button", {
                               class: "pf-v6-c-button pf-m-plain", type: "button", "aria-label": _("Close"), text: "×",
                               onclick: () => item.remove()
                           })),
                         text ? h("div", { class: "pf-v6-c-alert__description" }, h("p", { text })) : null));
        $("alerts").append(item);
        // Successes go away by themselves; failures stay until read.
        if (kind === "success")
            window.setTimeout(() => item.remove(), 8000);
    }

    // A D-Bus error (the call did not run) carries the service's message; a
    // failure of the web console's channel only a problem code, which is
    // put in words.
    function errorText(error) {
        if (!error)
            return _("unknown");
        if (error.problem && (!error.message || error.message === error.problem)) {
            if (error.problem === "not-found")
                return cockpit.format(_("$0 is not on the system bus and cannot be started there. Is the orvel-subscriptiond package installed?"), BUS_NAME);
            return cockpit.message(error.problem);
        }
        return error.message || String(error);
    }

    function failure(title, error) {
        alert("danger", title, errorText(error));
    }

    // -- the service ----------------------------------------------------------

    function call(method, args) {
        return client.call(PATH, IFACE, method, args || [], { type: SIGNATURES[method] ?? state.methods?.[method] ?? "" })
                .then(reply => plain(reply[0]));
    }

    // The service's methods and their input signatures, so that features of
    // newer services (repositories) appear where they exist.
    function introspect() {
        return client.call(PATH, "org.freedesktop.DBus.Introspectable", "Introspect", [])
                .then(([xml]) => {
                    const doc = new DOMParser().parseFromString(xml, "text/xml");
                    const methods = {};
                    for (const iface of doc.querySelectorAll("interface")) {
                        if (iface.getAttribute("name") !== IFACE)
                            continue;
                        for (const method of iface.querySelectorAll("method")) {
                            methods[method.getAttribute("name")] =
                                Array.from(method.querySelectorAll("arg"))
                                        .filter(arg => (arg.getAttribute("direction") || "in") === "in")
                                        .map(arg => arg.getAttribute("type"))
                                        .join("");
                        }
                    }
                    state.methods = methods;
                });
    }

    // A health property of the service; undefined where an older service
    // does not have it.
    function property(name) {
        return state.properties[name];
    }

    function contentAccessMode() {
        const mode = property("ContentAccessMode");
        if (mode !== undefined && mode !== "")
            return mode;
        return state.status?.details?.contentAccessMode || state.identity?.contentAccessMode || "";
    }

    function orgMode() {
        return ORG_MODES.includes(contentAccessMode());
    }

    function registered() {
        return state.status !== null && state.status.code === 0;
    }

    // Reloads overlap (the page's own call and the service's signal about
    // it): each reads everything, and only the latest one's answers are
    // kept and shown.
    let reloads = 0;

    async function reload() {
        const generation = ++reloads;
        try {
            if (state.methods === null)
                await introspect();
            show($("service-missing"), false);
            show($("content"), true);
        } catch (error) {
            // Nothing to show but why.
            $("service-missing-text").textContent = errorText(error);
            show($("service-missing"), true);
            show($("content"), false);
            return;
        }
        const [status, identity, properties] = await Promise.all([
            call("Status").catch(error => { failure(_("Cannot read the registration"), error); return null }),
            call("Identity", [false]).catch(() => null),
            fetchProperties(),
        ]);
        const pattern = state.pattern;
        const [installed, consumed, available, repositories] = await Promise.all([
            fetchList("installed"),
            fetchList("consumed"),
            status !== null && status.code === 0 ? fetchAvailable(pattern) : null,
            status !== null && status.code === 0 ? fetchRepositories() : null,
        ]);
        if (generation !== reloads)
            return;
        Object.assign(state, { status, identity, properties, installed, consumed, repositories });
        // The filter may have changed meanwhile; its own listing is shown.
        if (pattern === state.pattern)
            state.available = available;
        render();
    }

    function fetchProperties() {
        return client.call(PATH, PROPERTIES, "GetAll", [IFACE], { type: "s" })
                .then(([props]) => plain(props))
                .catch(() => ({}));
    }

    function listFailure(what, record) {
        return { failed: record.message || cockpit.format(_("Cannot list the $0"), what) };
    }

    // The installed products or the consumed entitlements.
    async function fetchList(kind) {
        try {
            const record = await call("ListPools", [kind, ""]);
            return record.code === 0 ? { products: record.products || [] } : listFailure(kind, record);
        } catch (error) {
            return { failed: errorText(error) };
        }
    }

    async function fetchAvailable(pattern) {
        try {
            const record = await call("ListPools", ["available", pattern]);
            return record.code === 0 ? { pools: record.pools || [] } : listFailure("available", record);
        } catch (error) {
            return { failed: errorText(error) };
        }
    }

    // The filter box: only the available pools are asked again, and a
    // listing for a filter that has changed since is not shown.
    async function filterAvailable() {
        const pattern = state.pattern;
        const available = registered() ? await fetchAvailable(pattern) : null;
        if (pattern === state.pattern) {
            state.available = available;
            renderAvailable();
            renderBusy();
        }
    }

    function repositoriesOffered() {
        return state.methods && "ListRepositories" in state.methods;
    }

    // The repositories' record: a list of dictionaries, directly or under a
    // member of the result.
    function repositoryList(result) {
        if (Array.isArray(result))
            return result;
        if (result && Array.isArray(result.repositories))
            return result.repositories;
        // An empty list of other things (files, problems) is no list of
        // repositories.
        for (const value of Object.values(result || {})) {
            if (Array.isArray(value) && !value.length)
                continue;
            if (Array.isArray(value) && value.every(item => item && typeof item === "object"))
                return value;
        }
        return [];
    }

    async function fetchRepositories() {
        if (!repositoriesOffered())
            return null;
        try {
            const reply = await client.call(PATH, IFACE, "ListRepositories", [], { type: state.methods.ListRepositories });
            const result = plain(reply[0]);
            if (result && typeof result.code === "number" && result.code !== 0 && !repositoryList(result).length)
                return { failed: result.message };
            return { list: repositoryList(result) };
        } catch (error) {
            return { failed: errorText(error) };
        }
    }

    // -- running an action ----------------------------------------------------

    // Runs one state-changing call: buttons off meanwhile, its record's
    // message shown either way, and everything read again afterwards (the
    // service's signals do that too, for changes made elsewhere).
    async function act(titles, method, args, succeeded) {
        if (state.busy)
            return null;
        state.busy = method;
        renderBusy();
        let record = null;
        try {
            record = await call(method, args);
            const outcome = succeeded(record);
            if (outcome === "choose")
                alert("info", _("Choose the organization"), _("The account belongs to several organizations: choose one and register again."));
            else if (outcome)
                alert("success", titles[0], record.message);
            else
                alert("danger", titles[1], record.message);
        } catch (error) {
            failure(titles[1], error);
            // The call did not run (refused, or the service is gone): a
            // record of its own for the callers that keep the outcome.
            record = { code: -1, message: errorText(error), refused: true };
        } finally {
            state.busy = null;
            hideProgress();
            await reload();
        }
        return record;
    }

    function registerOptions() {
        const server = $("register-server").value.trim();
        return server ? { serverUrl: { t: "s", v: server } } : {};
    }

    async function register(event) {
        event.preventDefault();
        const method = document.querySelector("input[name=method]:checked").value;
        const choice = $("register-org-choice");
        const organization = choice.options.length ? choice.value : $("register-org").value.trim();
        if (method === "keys") {
            const keys = $("register-keys").value.split(",").map(key => key.trim()).filter(key => key);
            if (!organization || !keys.length) {
                alert("danger", _("Registration failed"), _("Give the organization and at least one activation key."));
                return;
            }
            await act([_("Registered"), _("Registration failed")], "RegisterWithActivationKeys", [organization, keys, registerOptions()],
                      record => record.code === 0);
            return;
        }
        const user = $("register-user").value.trim();
        if (!user) {
            alert("danger", _("Registration failed"), _("Give the user name and password of the account."));
            return;
        }
        const record = await act([_("Registered"), _("Registration failed")], "Register",
                                 [user, $("register-password").value, organization, registerOptions()],
                                 record => record.code === 0 || ((record.organizations || []).length > 0 && "choose"));
        // The account has several organisations: one is chosen, then Register
        // runs again.
        if (record && record.code !== 0 && (record.organizations || []).length) {
            choice.replaceChildren(...record.organizations.map(org =>
                h("option", { value: org.key, text: org.displayName ? `${org.displayName} (${org.key})` : org.key })));
            show($("register-org"), false);
            show($("register-org-choice-wrap"), true);
            choice.focus();
        } else if (record && record.code === 0) {
            $("register-password").value = "";
            choice.replaceChildren();
            show($("register-org-choice-wrap"), false);
            show($("register-org"), true);
        }
    }

    // -- progress -------------------------------------------------------------

    function onProgress(operation, step, total, text) {
        if (!state.busy)
            return;
        show($("progress"), true);
        $("progress-text").textContent = text || operation;
        const bar = $("progress-bar");
        if (total > 0) {
            const percent = Math.round(100 * Math.min(step, total) / total);
            $("progress-measure").textContent = cockpit.format("$0/$1", step, total);
            $("progress-indicator").style.width = percent + "%";
            bar.setAttribute("aria-valuenow", String(percent));
        } else {
            $("progress-measure").textContent = "";
            $("progress-indicator").style.width = "100%";
            bar.removeAttribute("aria-valuenow");
        }
    }

    function hideProgress() {
        show($("progress"), false);
        $("progress-text").textContent = "";
    }

    // -- rendering ------------------------------------------------------------

    function render() {
        renderStatus();
        renderRegister();
        renderInstalled();
        renderConsumed();
        renderAvailable();
        renderRepositories();
        renderBusy();
    }

    function renderBusy() {
        const mayChange = state.admin && !state.busy;
        for (const button of document.querySelectorAll(".orvel-admin"))
            button.disabled = !mayChange;
        for (const input of document.querySelectorAll("#register-form input, #register-form select"))
            input.disabled = !state.admin;
        show($("limited-access"), !state.admin);
    }

    function term(name, value, id) {
        return h("div", { class: "pf-v6-c-description-list__group" },
                 h("dt", { class: "pf-v6-c-description-list__term" }, h("span", { class: "pf-v6-c-description-list__text", text: name })),
                 h("dd", { class: "pf-v6-c-description-list__description" },
                   h("div", { class: "pf-v6-c-description-list__text", id }, value)));
    }

    function expiryWarnings() {
        const warnings = [];
        const note = (what, notAfter) => {
            if (!notAfter)
                return;
            const days = daysLeft(notAfter);
            if (days < 0)
                warnings.push(cockpit.format(_("$0 expired on $1."), what, formatDate(notAfter)));
            else if (days <= WARN_DAYS)
                warnings.push(cockpit.format(_("$0 expires on $1, in $2 days."), what, formatDate(notAfter), days));
        };
        if (registered()) {
            const identityEnd = property("IdentityNotAfter") ?? state.identity?.notAfter;
            note(_("The identity certificate"), typeof identityEnd === "number" ? identityEnd : Date.parse(identityEnd) / 1000);
        }
        for (const product of state.consumed?.products || [])
            note(cockpit.format(_("The subscription $0 (serial $1)"), product.name || product.id, product.serial), product.notAfter);
        return warnings;
    }

    function renderStatus() {
        const list = $("status-list");
        const items = [];
        const status = state.status;
        if (status === null) {
            list.replaceChildren();
            return;
        }
        const isRegistered = registered();
        items.push(term(_("Status"), isRegistered ? label(_("Registered"), "green") : label(_("Not registered"), "orange"),
                        "status-registered"));
        if (isRegistered) {
            const identity = state.identity || {};
            const details = status.details || {};
            const organization = identity.organizationName
                ? `${identity.organizationName} (${identity.organization || details.owner || ""})`
                : (identity.organization || details.owner || "");
            items.push(term(_("Organization"), organization, "status-organization"));
            items.push(term(_("System identity"), h("code", { text: identity.uuid || details.uuid || "" }), "status-uuid"));
        }
        items.push(term(_("Server"), identity_server(), "status-server"));
        if (isRegistered && state.identity) {
            items.push(term(_("Identity certificate"),
                            cockpit.format(_("valid from $0 until $1"), formatDate(state.identity.notBefore),
                                           formatDate(state.identity.notAfter)),
                            "status-identity-validity"));
        }
        const mode = contentAccessMode();
        items.push(term(_("Content access"), mode === "" ? _("not reported by the service")
            : (ORG_MODES.includes(mode) ? _("organization-wide (no attaching needed)") : _("per attached subscription")),
                        "status-content-access"));
        items.push(term(_("Last refresh"), lastRefreshText(), "status-last-refresh"));
        list.replaceChildren(...items);

        const warnings = expiryWarnings();
        $("expiry-warnings").replaceChildren(...warnings.map(text =>
            h("div", { class: "pf-v6-c-alert pf-m-warning pf-m-inline orvel-expiry" },
              h("div", { class: "pf-v6-c-alert__icon", "aria-hidden": "true", text: "!" }),
              h("p", { class: "pf-v6-c-alert__title", text }))));
        show($("unregister-button"), isRegistered);
        show($("refresh-button"), isRegistered);
    }

    function identity_server() {
        return state.identity?.serverUrl || state.status?.server || "";
    }

    function lastRefreshText() {
        const success = property("LastSuccessfulRefresh");
        const failedAt = property("LastFailure");
        const cause = property("LastFailureCause");
        const parts = [];
        const successText = formatTime(success);
        if (successText)
            parts.push(cockpit.format(_("succeeded $0"), successText));
        const failedText = formatTime(failedAt);
        if (failedText || cause)
            parts.push(cockpit.format(_("failed $0: $1"), failedText || "", cause || ""));
        if (parts.length)
            return parts.join("; ");
        if (success !== undefined && !state.lastRefresh)
            return _("never");
        if (state.lastRefresh) {
            return cockpit.format(state.lastRefresh.ok ? _("$0: succeeded ($1)") : _("$0: failed ($1)"),
                                  state.lastRefresh.time.toLocaleString(cockpit.language || undefined),
                                  state.lastRefresh.message);
        }
        return _("not reported by the service");
    }

    function renderRegister() {
        show($("register-card"), state.status !== null && !registered());
        const method = document.querySelector("input[name=method]:checked").value;
        for (const element of document.querySelectorAll(".orvel-account"))
            show(element, method === "account");
        for (const element of document.querySelectorAll(".orvel-keys"))
            show(element, method === "keys");
    }

    const PRODUCT_STATUS = {
        0: [N_("Subscribed"), "green"],
        1: [N_("Not subscribed"), "orange"],
        2: [N_("Expired"), "red"],
        4: [N_("Not yet valid"), "blue"],
    };

    function N_(text) {
        return text;
    }

    function renderInstalled() {
        const body = $("installed-body");
        const installed = state.installed;
        if (!installed)
            return body.replaceChildren();
        if (installed.failed)
            return body.replaceChildren(emptyState(installed.failed));
        if (!installed.products.length)
            return body.replaceChildren(emptyState(_("No product certificates are installed.")));
        body.replaceChildren(table(_("Installed products"), [_("Product"), _("ID"), _("Status"), _("Valid until")],
                                   installed.products.map(product => {
                                       const [text, color] = PRODUCT_STATUS[product.code] || [product.message, "grey"];
                                       return [product.name, product.id, label(_(text), color),
                                           product.notAfter ? formatDate(product.notAfter) : ""];
                                   })));
    }

    function renderConsumed() {
        const body = $("consumed-body");
        const consumed = state.consumed;
        if (!consumed)
            return body.replaceChildren();
        if (consumed.failed)
            return body.replaceChildren(emptyState(consumed.failed));
        if (!consumed.products.length)
            return body.replaceChildren(emptyState(_("No subscriptions are attached.")));
        body.replaceChildren(table(_("Attached subscriptions"), [_("Subscription"), _("Serial"), _("Valid until"), ""],
                                   consumed.products.map(product => [
                                       product.name || product.id,
                                       h("code", { text: product.serial }),
                                       product.notAfter ? formatDate(product.notAfter) : "",
                                       h("button", {
                                           class: "pf-v6-c-button pf-m-secondary pf-m-danger pf-m-small orvel-admin",
                                           type: "button",
                                           "data-serial": product.serial,
                                           text: _("Remove"),
                                           onclick: () => act([_("Subscription removed"), _("Removing the subscription failed")], "Remove", [product.serial],
                                                              record => record.code === 1),
                                       }),
                                   ])));
    }

    function renderAvailable() {
        show($("available-card"), registered());
        const body = $("available-body");
        const available = state.available;
        if (!available)
            return body.replaceChildren();
        if (available.failed)
            return body.replaceChildren(emptyState(available.failed));
        const hideAttach = orgMode();
        const notice = hideAttach
            ? h("div", { class: "pf-v6-c-alert pf-m-info pf-m-inline", id: "org-mode-notice" },
                h("div", { class: "pf-v6-c-alert__icon", "aria-hidden": "true", text: "ℹ" }),
                h("p", {
                    class: "pf-v6-c-alert__title",
                    text: _("The organization uses organization-wide content access: this system gets all of its content without attaching subscriptions.")
                }))
            : null;
        if (!available.pools.length) {
            return body.replaceChildren(...[notice, emptyState(state.pattern
                ? cockpit.format(_("No subscriptions match $0."), state.pattern)
                : _("The server offers no subscriptions to this system."))].filter(Boolean));
        }
        const headings = [_("Subscription"), _("Provides"), _("Available"), _("Valid until")];
        if (!hideAttach)
            headings.push("");
        body.replaceChildren(...[notice, table(_("Available subscriptions"), headings, available.pools.map(pool => {
            const main = pool.products[0] || {};
            const details = main.details || {};
            const quantity = details.quantity === "-1" ? _("unlimited")
                : (details.quantity ? cockpit.format(_("$0 of $1"), Number(details.quantity) - Number(details.consumed || 0), details.quantity) : "");
            const cells = [
                h("span", {}, h("span", { text: main.name || pool.id }), h("br"), h("small", { class: "orvel-muted", text: pool.id })),
                pool.products.map(product => product.name || product.id).join(", "),
                quantity,
                endDate(details.endDate, main.notAfter),
            ];
            if (!hideAttach) {
                cells.push(h("button", {
                    class: "pf-v6-c-button pf-m-secondary pf-m-small orvel-admin",
                    type: "button",
                    "data-pool": pool.id,
                    text: _("Attach"),
                    onclick: () => act([_("Subscription attached"), _("Attaching the subscription failed")], "Attach", [pool.id], record => record.code === 0),
                }));
            }
            return cells;
        }))].filter(Boolean));
    }

    function repositoryField(repository, ...names) {
        for (const name of names) {
            if (repository[name] !== undefined && repository[name] !== "")
                return repository[name];
        }
        return undefined;
    }

    function renderRepositories() {
        const offered = state.repositories !== null && registered();
        show($("repositories-card"), offered);
        if (!offered)
            return;
        const body = $("repositories-body");
        if (state.repositories.failed)
            return body.replaceChildren(emptyState(state.repositories.failed));
        if (!state.repositories.list.length)
            return body.replaceChildren(emptyState(_("The system's subscriptions give no repositories.")));
        body.replaceChildren(table(_("Repositories"), [_("Repository"), _("URL"), _("Enabled")],
                                   state.repositories.list.map(repository => {
                                       const id = repositoryField(repository, "label", "id", "name");
                                       const enabled = !!repositoryField(repository, "enabled");
                                       const name = repositoryField(repository, "name", "label") || id;
                                       const why = repositoryField(repository, "reason", "why", "message");
                                       const switchId = "repo-" + String(id).replace(/[^A-Za-z0-9_-]/g, "_");
                                       return [
                                           h("span", {}, h("span", { text: name }), h("br"), h("small", { class: "orvel-muted", text: id })),
                                           h("span", {}, h("span", { text: repositoryField(repository, "url", "baseurl", "uri") || "" }),
                                             why ? h("br") : null, why ? h("small", { class: "orvel-muted", text: why }) : null),
                                           h("label", { class: "pf-v6-c-switch", for: switchId },
                                             h("input", {
                                                 class: "pf-v6-c-switch__input orvel-admin",
                                                 type: "checkbox",
                                                 role: "switch",
                                                 id: switchId,
                                                 "data-repository": id,
                                                 "aria-label": cockpit.format(_("Enable $0"), name),
                                                 checked: enabled,
                                                 onchange: event => setRepository(id, event.target.checked),
                                             }),
                                             h("span", { class: "pf-v6-c-switch__toggle" }))
                                       ];
                                   })));
    }

    // SetRepositoriesEnabled as the service declares it: a list of labels
    // and a flag, a map of label to flag, or one label and a flag.
    async function setRepository(id, enabled) {
        const signature = state.methods.SetRepositoriesEnabled;
        let args;
        if (signature === "asb")
            args = [[id], enabled];
        else if (signature === "a{sb}")
            args = [{ [id]: enabled }];
        else if (signature === "sb")
            args = [id, enabled];
        else {
            alert("danger", _("Cannot change the repository"),
                  cockpit.format(_("The service's SetRepositoriesEnabled takes ($0), which this page does not know."), signature || ""));
            return;
        }
        SIGNATURES.SetRepositoriesEnabled = signature;
        await act([_("Repositories changed"), _("Changing the repository failed")], "SetRepositoriesEnabled", args,
                  record => record.code === undefined || record.code === 0);
    }

    // -- start ----------------------------------------------------------------

    function watchAdministrativeAccess() {
        const superuser = cockpit.dbus(null, { bus: "internal" }).proxy("cockpit.Superuser", "/superuser");
        const update = () => {
            // "init": not known yet; "none": limited access.
            state.admin = superuser.valid && superuser.Current !== "none" && superuser.Current !== "init";
            renderBusy();
        };
        superuser.addEventListener("changed", update);
        superuser.wait(update);
    }

    function init() {
        cockpit.translate();
        $("filter").setAttribute("placeholder", _("Product name or ID, * and ? match any text"));
        $("filter").setAttribute("aria-label", _("Filter"));
        client = cockpit.dbus(BUS_NAME, { bus: "system", superuser: "try" });

        client.subscribe({ path: PATH, interface: IFACE }, (path, iface, signal, args) => {
            if (signal === "Progress")
                onProgress(...args);
            else if (signal === "EntitlementsChanged" || signal === "RepositoriesChanged" || signal === "Registered" ||
                     signal === "Unregistered")
                reload();
        });
        client.subscribe({ path: PATH, interface: PROPERTIES, member: "PropertiesChanged" }, (path, iface, signal, args) => {
            if (args[0] !== IFACE)
                return;
            Object.assign(state.properties, plain(args[1]));
            for (const name of args[2] || [])
                delete state.properties[name];
            renderStatus();
            renderAvailable();
        });
        client.addEventListener("owner", (event, owner) => {
            // The service exits when idle and the bus starts it again on the
            // next call; a new instance may be a newer program.
            if (owner)
                state.methods = null;
        });

        $("register-form").addEventListener("submit", register);
        for (const radio of document.querySelectorAll("input[name=method]"))
            radio.addEventListener("change", renderRegister);
        $("filter-form").addEventListener("submit", event => {
            event.preventDefault();
            state.pattern = $("filter").value.trim();
            filterAvailable();
        });
        $("refresh-button").addEventListener("click", async () => {
            const record = await act([_("Refreshed"), _("Refresh failed")], "Refresh", [], record => record.code === 0);
            if (record) {
                state.lastRefresh = { time: new Date(), ok: record.code === 0, message: record.message };
                renderStatus();
            }
        });
        $("unregister-button").addEventListener("click", () => show($("unregister-dialog"), true));
        $("unregister-cancel").addEventListener("click", () => show($("unregister-dialog"), false));
        document.addEventListener("keydown", event => {
            if (event.key === "Escape")
                show($("unregister-dialog"), false);
        });
        $("unregister-confirm").addEventListener("click", () => {
            show($("unregister-dialog"), false);
            act([_("Unregistered"), _("Unregistering failed")], "Unregister", [], record => record.code === 1);
        });

        watchAdministrativeAccess();
        renderRegister();
        reload().finally(() => document.body.setAttribute("data-loaded", "true"));
    }

    document.addEventListener("DOMContentLoaded", init);
}());
