// User stories of the Subscriptions page in a real browser against the
// real chain (chain.mjs). One story per run:
//
//   node stories.mjs --story NAME --daemon BIN --server BIN --polkit BIN \
//       --page DIR --source DIR --out DIR
//
// Exit 0: the story passed; 1: it failed (the logs of every process are
// copied to the output directory); 77: it was skipped, with the reason on
// standard output. Every story leaves a screenshot NAME.png in --out.
import fs from "node:fs";
import path from "node:path";
import { createRequire } from "node:module";
import { parseArgs } from "node:util";

import { Chain, CHROMIUM, SHORT_POOL_DAYS, missingPrerequisite, sleep, until } from "./chain.mjs";

const SKIP = 77;
const TIMEOUT_MS = 60000;

const { values: options } = parseArgs({
    options: {
        story: { type: "string" },
        daemon: { type: "string" },
        server: { type: "string" },
        polkit: { type: "string" },
        page: { type: "string" },
        source: { type: "string" },
        out: { type: "string" },
    },
});

class Skip extends Error {}

function check(condition, message) {
    if (!condition)
        throw new Error(message);
}

// Waits until the element's text matches; the error names what was
// expected and what the page showed.
async function expectText(locator, pattern, what) {
    const deadline = Date.now() + TIMEOUT_MS;
    let last = "";
    for (;;) {
        try {
            if (await locator.count() > 0) {
                last = await locator.first().innerText({ timeout: 1000 });
                if (pattern.test(last))
                    return last;
            }
        } catch { /* not there yet */ }
        if (Date.now() > deadline)
            throw new Error(`${what}: expected ${pattern}, the page shows ${JSON.stringify(last)}`);
        await sleep(100);
    }
}

function poolIds(state) {
    return state.consumers.filter(c => !c.deleted).flatMap(c => c.entitlements.map(e => e.pool));
}

// -- the stories --------------------------------------------------------------

const QXDB_POOL = "4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03";

const stories = {
    // An unregistered host registers with an activation key; the status
    // card follows the service's signal, also for a change made elsewhere.
    async register({ chain, page, shot }) {
        await page.goto(chain.pageUrl());
        await expectText(page.locator("#status-registered"), /^Not registered$/, "status before registering");
        check(await page.locator("#register-card").isVisible(), "the registration form is not shown on an unregistered host");

        await page.fill("#register-org", "acme");
        await page.fill("#register-keys", "web-servers");
        await page.click("#register-button");

        const state = await until("the consumer at the server", async () => {
            const s = await chain.serverState();
            return s.consumers.length ? s : null;
        });
        const consumer = state.consumers[0];
        await expectText(page.locator("#status-registered"), /^Registered$/, "status after registering");
        await expectText(page.locator("#status-uuid"), new RegExp(`^${consumer.uuid}$`), "consumer UUID in the status card");
        await expectText(page.locator("#status-organization"), /acme/, "organization in the status card");
        await expectText(page.locator("#status-identity-validity"), /valid from .+ until .+/, "identity validity");
        // The key's pools, attached by the server, among the consumed.
        check(consumer.entitlements.length > 0, "the activation key attached nothing at the server");
        const rows = page.locator("#consumed-body tbody tr");
        await until("the key's entitlements in the table", async () => await rows.count() === consumer.entitlements.length);
        check(!(await page.locator("#register-card").isVisible()), "the registration form is still shown after registering");
        await shot("register");

        // Another client unregisters: the page hears EntitlementsChanged and
        // shows the host unregistered without being touched.
        const reply = chain.callService("Unregister");
        check(reply.data[0].code.data === 1, `Unregister from outside the page: ${JSON.stringify(reply.data[0])}`);
        await expectText(page.locator("#status-registered"), /^Not registered$/, "status after an unregistration elsewhere");
        await expectText(page.locator("#consumed-body"), /No subscriptions are attached/, "consumed after an unregistration elsewhere");

        // An account in two organisations: the page asks which one.
        await page.check("#method-account");
        await page.fill("#register-user", "bob");
        await page.fill("#register-password", "bob-demo-pass");
        await page.fill("#register-org", "");
        await page.click("#register-button");
        await expectText(page.locator("#alerts"), /Choose the organization/, "the question for the organisation");
        await until("the list of organisations", async () => await page.locator("#register-org-choice").isVisible());
        const choices = await page.locator("#register-org-choice option").evaluateAll(options => options.map(o => o.value));
        check(JSON.stringify(choices.sort()) === JSON.stringify(["acme", "globex"]), `organisations offered: ${choices}`);
        check((await chain.serverState()).consumers.filter(c => !c.deleted).length === 0, "registered before the organisation was chosen");
        await page.selectOption("#register-org-choice", "globex");
        await page.click("#register-button");
        await expectText(page.locator("#status-organization"), /globex/, "organization after choosing it");
        const registered = (await chain.serverState()).consumers.filter(c => !c.deleted);
        check(registered.length === 1 && registered[0].owner === "globex", `consumers: ${JSON.stringify(registered)}`);
    },

    // Attach a pool found with the filter box, and see it among the consumed.
    async attach({ chain, page, shot }) {
        chain.callService("Register", "sssa{sv}", "alice", "alice-demo-pass", "", 0);
        await page.goto(chain.pageUrl());
        await expectText(page.locator("#status-registered"), /^Registered$/, "status of the registered host");
        await expectText(page.locator("#available-body"), /QXSE base 2\.0/, "available pools");

        await page.fill("#filter", "qxdb*");
        await page.click("#filter-button");
        await until("the filtered pool list", async () =>
            !/QXSE/.test(await page.locator("#available-body").innerText()) &&
            /QXDB standard 14/.test(await page.locator("#available-body").innerText()));

        await page.click(`button[data-pool="${QXDB_POOL}"]`);
        await until("the entitlement at the server", async () => poolIds(await chain.serverState()).includes(QXDB_POOL));
        await expectText(page.locator("#consumed-body"), /QXDB standard 14/, "consumed after attaching");
        await expectText(page.locator("#installed-body"), /QXDB standard 14\s+7101\s+Subscribed/, "installed product after attaching");
        await expectText(page.locator("#alerts"), /Subscription attached/, "the outcome of attaching");
        // The pool ends within 30 days: the status card says so.
        await expectText(page.locator("#expiry-warnings"),
                         new RegExp(`QXDB standard 14 .*expires on .*, in (${SHORT_POOL_DAYS - 1}|${SHORT_POOL_DAYS}) days`),
                         "the warning about the ending subscription");
        // The status card's actions are under the message: closed, the
        // screenshot shows the whole card.
        await page.locator("#alerts li button").first().click();
        await until("the message closed", async () => await page.locator("#alerts li").count() === 0);
        await shot("attach");

        // Give it back from the table.
        const serial = await page.locator("#consumed-body button[data-serial]").first().getAttribute("data-serial");
        await page.click(`button[data-serial="${serial}"]`);
        await until("the entitlement given back", async () => !poolIds(await chain.serverState()).includes(QXDB_POOL));
        await expectText(page.locator("#consumed-body"), /No subscriptions are attached/, "consumed after removing");
        check(await page.locator("#expiry-warnings .pf-v6-c-alert").count() === 0, "the warning stays after removing");

        // Unregistering asks first; Cancel leaves the host registered.
        await page.click("#unregister-button");
        check(await page.locator("#unregister-dialog").isVisible(), "no confirmation before unregistering");
        await page.click("#unregister-cancel");
        check(!(await page.locator("#unregister-dialog").isVisible()), "the confirmation stays after Cancel");
        check((await chain.serverState()).consumers.some(c => !c.deleted), "Cancel unregistered the host");
        await page.click("#unregister-button");
        await page.click("#unregister-confirm");
        await expectText(page.locator("#status-registered"), /^Not registered$/, "status after unregistering");
        check((await chain.serverState()).consumers.every(c => c.deleted), "the consumer is still known at the server");
    },

    // Turn a repository off and see the sources file change.
    async repositories({ chain, page, shot }) {
        const xml = chain.busctl(["call", "io.orvel.Subscription1", "/io/orvel/Subscription1",
            "org.freedesktop.DBus.Introspectable", "Introspect"]).data[0];
        if (!/name="ListRepositories"/.test(xml) || !/name="SetRepositoriesEnabled"/.test(xml))
            throw new Skip("the service has no ListRepositories/SetRepositoriesEnabled yet: the repositories story runs once the service offers them");

        // An image with apt: its definitions are written where apt reads them.
        fs.mkdirSync(path.join(chain.root, "etc/apt/sources.list.d"), { recursive: true });
        chain.callService("RegisterWithActivationKeys", "sasa{sv}", "initech", 1, "all-content", 0);
        await page.goto(chain.pageUrl());
        await expectText(page.locator("#status-registered"), /^Registered$/, "status of the registered host");
        const toggle = page.locator("#repositories-body input[data-repository]").first();
        await until("a repository switch", async () => await toggle.count() > 0);
        check(await toggle.isChecked(), "the first repository is not enabled after registering");
        const sources = [
            path.join(chain.root, "etc/apt/sources.list.d/orvel-subscription.sources"),
            path.join(chain.root, "etc/yum.repos.d/orvel-subscription.repo"),
        ].filter(file => fs.existsSync(file));
        check(sources.length > 0, "no repository definitions were written under the scratch root");
        const before = fs.readFileSync(sources[0], "utf8");
        await page.locator(`label[for="${await toggle.getAttribute("id")}"]`).click();
        await until("the sources file to change", () => fs.readFileSync(sources[0], "utf8") !== before);
        await until("the switch to show it off", async () => !(await toggle.isChecked()));
        await shot("repositories");
    },

    // With the server stopped, a refresh shows the cause; while the server
    // is slow, the refresh shows the service's progress.
    async failure({ chain, page, shot }) {
        chain.callService("RegisterWithActivationKeys", "sasa{sv}", "acme", 1, "web-servers", 0);
        await page.goto(chain.pageUrl());
        await expectText(page.locator("#status-registered"), /^Registered$/, "status of the registered host");

        // A certificate lost on the host is fetched again, slowly enough for
        // the refresh's progress to be seen.
        const certificates = path.join(chain.root, "etc/pki/entitlement");
        const lost = fs.readdirSync(certificates).find(file => /^\d+\.pem$/.test(file));
        check(lost, "the activation key left no entitlement certificate");
        fs.rmSync(path.join(certificates, lost));
        fs.rmSync(path.join(certificates, lost.replace(".pem", "-key.pem")), { force: true });
        await chain.control("POST", "/faults", { endpoint: "certificates", kind: "delay", delayMs: 8000, times: 1 });
        await page.click("#refresh-button");
        await until("the progress of the refresh", async () => await page.locator("#progress").isVisible());
        const serial = BigInt(lost.replace(".pem", "")).toString(16).toUpperCase();
        await expectText(page.locator("#progress-text"), new RegExp(`Fetching entitlement certificate 0*${serial}`, "i"),
                         "progress text");
        await expectText(page.locator("#progress-measure"), /^1\/1$/, "progress steps");
        check(await page.locator("#refresh-button").isDisabled(), "Refresh can be clicked again while a refresh runs");
        await expectText(page.locator("#alerts"), /Refreshed/, "the outcome of the refresh");
        // The service's health record, not the page's memory of its own call.
        await expectText(page.locator("#status-last-refresh"), /^succeeded /, "the last successful refresh");
        check(!(await page.locator("#progress").isVisible()), "the progress stays after the refresh ended");
        await page.locator("#alerts li").first().locator("button").click();

        await chain.stopServer();
        await page.click("#refresh-button");
        const alertText = await expectText(page.locator("#alerts .pf-m-danger"), /Refresh failed/, "the failed refresh");
        // The service's message: which host the service could not reach.
        check(new RegExp(`localhost|127\\.0\\.0\\.1|${chain.server.port}`).test(alertText),
              `the alert does not name the server: ${JSON.stringify(alertText)}`);
        check(!/^\s*(\d+|Error)\s*$/m.test(alertText.split("\n").slice(1).join("\n")), `a bare error code: ${alertText}`);
        await expectText(page.locator("#status-last-refresh"), /^succeeded .*; failed .*: .*(localhost|127\.0\.0\.1)/,
                         "last refresh outcome");
        await shot("failure");
    },

    // The service is not there: the page says so, with the bus's reason,
    // instead of an empty page.
    async unreachable({ chain, page, shot }) {
        await page.goto(chain.pageUrl());
        await expectText(page.locator("#service-missing"), /The subscription service cannot be reached/,
                         "the page without the service");
        await expectText(page.locator("#service-missing-text"), /io\.orvel\.Subscription1/, "the bus's reason");
        for (const card of ["#register-card", "#status-card", "#consumed-card"])
            check(!(await page.locator(card).isVisible()), `${card} is shown without the service`);
        await shot("unreachable");
    },

    // A session without administrative access sees everything and can
    // change nothing; this one also runs in German with the dark theme.
    async limited({ chain, page, shot }) {
        chain.callService("Register", "sssa{sv}", "alice", "alice-demo-pass", "", 0);
        chain.callService("Attach", "s", QXDB_POOL);
        const before = JSON.stringify(await chain.serverState());
        await page.goto(chain.pageUrl());
        await expectText(page.locator("#status-registered"), /^Registriert$|^Registered$/, "status of the registered host");
        await expectText(page.locator("#status-last-refresh"), /^noch nie$/, "a host never refreshed");
        await expectText(page.locator("#consumed-body"), /QXDB standard 14/, "consumed entitlement, read-only");
        await expectText(page.locator("#available-body"), /QXSE base 2\.0/, "available pools, read-only");
        check(await page.locator("#limited-access").isVisible(), "no hint to turn on administrative access");

        const controls = page.locator(".orvel-admin");
        const count = await controls.count();
        check(count >= 4, `only ${count} controls that change the system were found`);
        for (let i = 0; i < count; i++) {
            const control = controls.nth(i);
            if (await control.isVisible())
                check(await control.isDisabled(), `${await control.evaluate(e => e.outerHTML)} is enabled without administrative access`);
        }
        // The page's own channel to the service, as this session: the
        // service refuses it too, and says why.
        const refused = await page.evaluate(async () => {
            try {
                await cockpit.dbus("io.orvel.Subscription1", { bus: "system", superuser: "try" })
                        .call("/io/orvel/Subscription1", "io.orvel.Subscription1", "Refresh", []);
                return "called";
            } catch (error) {
                return `${error.name}: ${error.message}`;
            }
        });
        check(/AccessDenied/.test(refused) && /polkit/.test(refused), `Refresh without administrative access: ${refused}`);
        check(JSON.stringify(await chain.serverState()) === before, "the server's state changed in a read-only session");

        // German and dark, as the browser asks.
        check(await page.evaluate(() => document.documentElement.classList.contains("pf-v6-theme-dark")),
              "the dark theme is not applied for a browser that prefers it");
        await expectText(page.locator("#installed-body"), /Abonniert/, "German product status");
        await shot("limited");
    },
};

// A story that needs the chain started otherwise says so here.
const chainOptions = {
    limited: { asNobody: true },
    unreachable: { withDaemon: false },
};

// -- running one story ----------------------------------------------------------

async function main() {
    const name = options.story;
    if (!stories[name]) {
        console.error(`unknown story ${name}; stories: ${Object.keys(stories).join(", ")}`);
        return 2;
    }
    const missing = missingPrerequisite();
    if (missing) {
        console.log(`SKIP ${name}: ${missing}`);
        return SKIP;
    }
    const require = createRequire(path.join(options.source, "cockpit/package.json"));
    let chromium;
    try {
        ({ chromium } = require("playwright-core"));
    } catch {
        console.error(`playwright-core is missing: run "npm ci" in ${options.source}/cockpit (scripts/deps.sh does)`);
        return 1;
    }

    fs.mkdirSync(options.out, { recursive: true });
    const chain = new Chain({
        binaries: { daemon: options.daemon, server: options.server, polkit: options.polkit },
        page: options.page,
        source: options.source,
        out: options.out,
    });
    let browser = null;
    let page = null;
    let failed = null;
    const problems = [];
    try {
        await chain.start(chainOptions[name] || {});
        browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox"] });
        const context = await browser.newContext({
            viewport: { width: 1280, height: 1100 },
            locale: name === "limited" ? "de-DE" : "en-US",
            colorScheme: name === "limited" ? "dark" : "light",
        });
        page = await context.newPage();
        // Script errors and refusals by the Content-Security-Policy fail the
        // story, whatever it checks.
        page.on("pageerror", error => problems.push(`script error: ${error.message}`));
        page.on("console", message => {
            if (message.type() === "error" && !/po\.js|Failed to load resource/.test(message.text()))
                problems.push(`console: ${message.text()}`);
            if (/Content.Security.Policy|Refused to/i.test(message.text()))
                problems.push(`console: ${message.text()}`);
        });
        const shot = file => page.screenshot({ path: path.join(options.out, `${file}.png`), fullPage: true });
        await stories[name]({ chain, page, context, shot });
        check(problems.length === 0, problems.join("\n"));
    } catch (error) {
        failed = error;
        if (page && !(error instanceof Skip))
            await page.screenshot({ path: path.join(options.out, `${name}-failed.png`), fullPage: true }).catch(() => {});
    }
    if (browser)
        await browser.close().catch(() => {});
    const daemonExit = await chain.stop();
    if (!failed && daemonExit && (daemonExit.code !== 0 || daemonExit.signal))
        failed = new Error(`orvel-subscriptiond did not exit cleanly: ${JSON.stringify(daemonExit)}\n${chain.daemon.output()}`);
    if (failed instanceof Skip) {
        chain.cleanup();
        console.log(`SKIP ${name}: ${failed.message}`);
        return SKIP;
    }
    if (failed) {
        chain.saveLogs();
        console.error(`FAIL ${name}: ${failed.stack || failed}`);
        console.error(`logs and screenshots: ${options.out}`);
        chain.cleanup();
        return 1;
    }
    chain.cleanup();
    console.log(`PASS ${name}: screenshot ${path.join(options.out, `${name}.png`)}`);
    return 0;
}

process.exitCode = await main();
