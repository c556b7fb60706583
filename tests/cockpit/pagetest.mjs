// The page against a service newer than the one in this tree: one that
// offers repositories (ListRepositories, SetRepositoriesEnabled,
// RepositoriesChanged) and its health as properties (with
// PropertiesChanged). The web console's cockpit.js is replaced by
// fake-cockpit.js, which answers for such a service; the page itself is the
// built one, in headless Chromium.
//
//   node pagetest.mjs --page DIR --source DIR --out DIR
//
// Exit 0 passed, 1 failed, 77 skipped (no Chromium).
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { CHROMIUM, sleep } from "./chain.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const { values: options } = parseArgs({
    options: { page: { type: "string" }, source: { type: "string" }, out: { type: "string" } },
});

function check(condition, message) {
    if (!condition)
        throw new Error(message);
}

async function until(what, predicate) {
    const deadline = Date.now() + 30000;
    for (;;) {
        if (await predicate())
            return;
        if (Date.now() > deadline)
            throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

// The page's files, with the fake in place of the web console's script.
function serve() {
    const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2" };
    const server = http.createServer((request, response) => {
        const url = new URL(request.url, "http://localhost");
        let file = null;
        if (url.pathname === "/base1/cockpit.js")
            file = path.join(here, "fake-cockpit.js");
        else if (url.pathname === "/pkg/po.js")
            return response.writeHead(200, { "Content-Type": "text/javascript" }).end("");
        else if (url.pathname.startsWith("/pkg/"))
            file = path.join(options.page, path.normalize(url.pathname.substring(5)));
        if (!file || !file.startsWith(file === path.join(here, "fake-cockpit.js") ? here : options.page) || !fs.existsSync(file))
            return response.writeHead(404).end();
        response.writeHead(200, { "Content-Type": types[path.extname(file)] || "application/octet-stream" });
        response.end(fs.readFileSync(file));
    });
    return new Promise(resolve => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Runs in the page before its scripts: the newer service's answers.
function installService({ signature, now }) {
    const v = (t, value) => ({ t, v: value });
    const DAY = 24 * 3600;
    const repositories = [
        { label: "acme-qxse-rpms", name: "QXSE 2 (RPMs)", url: "https://cdn.example.test/qxse/2/rpms", enabled: true },
        { label: "acme-qxdb-debs", name: "QXDB 14 (Debian)", url: "https://cdn.example.test/qxdb/14/debs", enabled: false },
    ];
    const product = (id, name, code, extra = {}) => ({
        code: v("i", code), message: v("s", ""), details: v("a{ss}", extra.details || {}), id: v("s", id),
        name: v("s", name), serial: v("s", extra.serial || ""), notBefore: v("x", now - DAY), notAfter: v("x", extra.notAfter || 0),
    });
    const xml = `<node><interface name="io.orvel.Subscription1">
        <method name="Status"><arg type="a{sv}" direction="out"/></method>
        <method name="ListPools"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
        <method name="ListRepositories"><arg type="a{sv}" direction="out"/></method>
        <method name="SetRepositoriesEnabled">${
            signature === "asb" ? '<arg type="as" direction="in"/><arg type="b" direction="in"/>'
                : signature === "a{sb}" ? '<arg type="a{sb}" direction="in"/>'
                    : '<arg type="s" direction="in"/><arg type="b" direction="in"/>'
        }<arg type="a{sv}" direction="out"/></method>
        <signal name="RepositoriesChanged"/>
        <property name="ContentAccessMode" type="s" access="read"/>
        </interface></node>`;
    window.FAKE_SERVICE = {
        answer(iface, method) {
            switch (method) {
            case "Introspect":
                return [xml];
            case "GetAll":
                return [{
                    ContentAccessMode: v("s", "org_environment"),
                    IdentityNotAfter: v("x", now + 10 * DAY + 3600),
                    LastSuccessfulRefresh: v("x", now - 3600),
                    LastFailure: v("x", now - 7200),
                    LastFailureCause: v("s", "Cannot connect to the server subs.example.test:443"),
                }];
            case "Status":
                return [{ code: v("i", 0), message: v("s", "registered"), details: v("a{ss}", { uuid: "1b2c", owner: "acme" }), server: v("s", "https://subs.example.test:443/gw") }];
            case "Identity":
                return [{ code: v("i", 0), message: v("s", ""), details: v("a{ss}", {}), uuid: v("s", "1b2c"), name: v("s", "host"), organization: v("s", "acme"), organizationName: v("s", "ACME"), serverUrl: v("s", "https://subs.example.test:443/gw"), fromServer: v("b", false), notBefore: v("x", now - DAY), notAfter: v("x", now + 10 * DAY + 3600) }];
            case "ListPools":
                return [{
                    code: v("i", 0), message: v("s", ""), details: v("a{ss}", {}),
                    products: v("aa{sv}", [product("7001", "QXSE base 2.0", 0, { serial: "AB12", notAfter: now + 300 * DAY })]),
                    pools: v("aa{sv}", [{ id: v("s", "pool1"), products: v("aa{sv}", [product("7001", "QXSE base 2.0", 0, { details: { quantity: "10", consumed: "2" } })]) }]),
                }];
            case "ListRepositories":
                return [{ code: v("i", 0), message: v("s", ""), details: v("a{ss}", {}), repositories: v("aa{sv}", repositories.map(r => ({ label: v("s", r.label), name: v("s", r.name), url: v("s", r.url), enabled: v("b", r.enabled) }))) }];
            case "SetRepositoriesEnabled":
                repositories[0].enabled = false;
                return [{ code: v("i", 0), message: v("s", "acme-qxse-rpms disabled"), details: v("a{ss}", {}) }];
            default:
                return new Error(`the fake service has no ${method}`);
            }
        },
    };
}

// The switch's call as each signature the service may declare takes it.
const CASES = [
    { signature: "asb", args: [["acme-qxse-rpms"], false] },
    { signature: "a{sb}", args: [{ "acme-qxse-rpms": false }] },
    { signature: "sb", args: ["acme-qxse-rpms", false] },
];

async function main() {
    if (!fs.existsSync(CHROMIUM)) {
        console.log(`SKIP page: ${CHROMIUM} is not installed (Debian package chromium)`);
        return 77;
    }
    const { chromium } = createRequire(path.join(options.source, "cockpit/package.json"))("playwright-core");
    fs.mkdirSync(options.out, { recursive: true });
    const server = await serve();
    const url = `http://127.0.0.1:${server.address().port}/pkg/index.html`;
    const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
    let failed = null;
    try {
        for (const [index, testCase] of CASES.entries()) {
            const context = await browser.newContext({ viewport: { width: 1280, height: 1100 } });
            const page = await context.newPage();
            const problems = [];
            page.on("pageerror", error => problems.push(error.message));
            await page.addInitScript(installService, { signature: testCase.signature, now: Math.floor(Date.now() / 1000) });
            await page.goto(url);
            const toggle = page.locator('input[data-repository="acme-qxse-rpms"]');
            await until(`the repository switch (${testCase.signature})`, async () => await toggle.count() === 1);
            check(await toggle.isChecked(), "an enabled repository is shown off");
            check(!(await page.locator('input[data-repository="acme-qxdb-debs"]').isChecked()), "a disabled repository is shown on");

            if (index === 0) {
                // Health from the properties.
                check(/organization-wide/.test(await page.locator("#status-content-access").innerText()), "content access mode");
                const lastRefresh = await page.locator("#status-last-refresh").innerText();
                check(/succeeded .*; failed .*: Cannot connect to the server subs\.example\.test:443/.test(lastRefresh),
                      `last refresh: ${lastRefresh}`);
                check(/The identity certificate expires on .*, in 10 days/.test(await page.locator("#expiry-warnings").innerText()),
                      `identity expiry warning: ${await page.locator("#expiry-warnings").innerText()}`);
                // Organisation-wide content access: nothing to attach, and why.
                check(await page.locator("#org-mode-notice").isVisible(), "no word on organisation-wide content access");
                check(await page.locator("button[data-pool]").count() === 0, "Attach offered in organisation mode");
                // The mode changes at the service: the page follows the signal.
                await page.evaluate(() => window.fakeEmit("org.freedesktop.DBus.Properties", "PropertiesChanged",
                                                          ["io.orvel.Subscription1", { ContentAccessMode: { t: "s", v: "entitlement" } }, []]));
                await until("Attach after the mode changed", async () => await page.locator("button[data-pool]").count() === 1);
                check(!(await page.locator("#org-mode-notice").isVisible()), "the organisation mode notice stays");
                // RepositoriesChanged has the page read them again.
                const before = await page.evaluate(() => window.fakeCalls.filter(c => c.method === "ListRepositories").length);
                await page.evaluate(() => window.fakeEmit("io.orvel.Subscription1", "RepositoriesChanged", []));
                await until("the repositories read again", async () =>
                    await page.evaluate(() => window.fakeCalls.filter(c => c.method === "ListRepositories").length) > before);
                await page.screenshot({ path: path.join(options.out, "page-repositories.png"), fullPage: true });
            }

            // As a person does: on the switch drawn over the check box.
            await page.locator('label[for="repo-acme-qxse-rpms"]').click();
            await until("SetRepositoriesEnabled", async () =>
                await page.evaluate(() => window.fakeCalls.some(c => c.method === "SetRepositoriesEnabled")));
            const call = await page.evaluate(() => window.fakeCalls.find(c => c.method === "SetRepositoriesEnabled"));
            check(call.type === testCase.signature && JSON.stringify(call.args) === JSON.stringify(testCase.args),
                  `SetRepositoriesEnabled for ${testCase.signature}: ${JSON.stringify(call)}`);
            await until("the switch off after the service's answer", async () => !(await toggle.isChecked()));
            check(problems.length === 0, problems.join("\n"));
            await context.close();
        }
    } catch (error) {
        failed = error;
    }
    await browser.close();
    server.close();
    if (failed) {
        console.error(`FAIL page: ${failed.stack || failed}`);
        return 1;
    }
    console.log("PASS page");
    return 0;
}

process.exitCode = await main();
