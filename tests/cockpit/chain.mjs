// The whole chain the Subscriptions page runs on, started from scratch for
// one story and stopped again:
//
//   local subscription server  <- orvel-subscriptiond (--root: a scratch host)
//                                   | private "system" bus (dbus-daemon, own config)
//   orvel-fake-polkit ------------+ |
//                                   cockpit-bridge <- cockpit-ws --local-session (loopback, no TLS)
//                                                       <- headless Chromium (playwright-core)
//
// Every process runs in a process group of its own and the whole group is
// stopped at the end: the bridge starts a session bus of its own, which
// would outlive a plain kill of the web server.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const BUS_NAME = "io.orvel.Subscription1";
export const OBJECT_PATH = "/io/orvel/Subscription1";
export const INTERFACE = "io.orvel.Subscription1";
export const NOBODY = 65534;
/// Days until the QXDB standard pool of the stories' data set ends.
export const SHORT_POOL_DAYS = 20;

const COCKPIT_WS = ["/usr/lib/cockpit/cockpit-ws", "/usr/libexec/cockpit-ws"];
const COCKPIT_BRIDGE = "/usr/bin/cockpit-bridge";
export const CHROMIUM = "/usr/bin/chromium";
const START_TIMEOUT_MS = 60000;

export function cockpitWs() {
    return COCKPIT_WS.find(file => fs.existsSync(file)) || null;
}

// What must be there for the stories to run at all; null when everything is.
export function missingPrerequisite() {
    if (!fs.existsSync(CHROMIUM))
        return `${CHROMIUM} is not installed (Debian package chromium)`;
    if (!cockpitWs())
        return "cockpit-ws is not installed (Debian package cockpit-ws)";
    if (!fs.existsSync(COCKPIT_BRIDGE))
        return `${COCKPIT_BRIDGE} is not installed (Debian package cockpit-bridge)`;
    return null;
}

function which(program) {
    for (const dir of ["/usr/bin", "/bin", "/usr/sbin", "/sbin"]) {
        const candidate = path.join(dir, program);
        if (fs.existsSync(candidate))
            return candidate;
    }
    throw new Error(`${program} is not installed`);
}

export function sleep(ms) {
    return new Promise(resolve => setTimeout(resolve, ms));
}

// Polls the predicate until it gives a value; the error names what never came.
export async function until(what, predicate, timeoutMs = START_TIMEOUT_MS) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        const value = await predicate();
        if (value)
            return value;
        if (Date.now() > deadline)
            throw new Error(`timed out waiting for ${what}`);
        await sleep(50);
    }
}

function freePort() {
    return new Promise((resolve, reject) => {
        const server = net.createServer();
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => {
            const { port } = server.address();
            server.close(() => resolve(port));
        });
    });
}

function acceptsUnix(socket) {
    return new Promise(resolve => {
        const connection = net.createConnection(socket);
        connection.once("connect", () => { connection.destroy(); resolve(true) });
        connection.once("error", () => resolve(false));
    });
}

function copyTree(from, to) {
    fs.cpSync(from, to, { recursive: true, dereference: true });
}

// One child in a process group of its own, its output in log.
class Child {
    constructor(name, argv, { log, env }) {
        this.name = name;
        this.log = log;
        const fd = fs.openSync(log, "a");
        this.process = spawn(argv[0], argv.slice(1), { detached: true, stdio: ["ignore", fd, fd], env });
        fs.closeSync(fd);
        this.exit = new Promise(resolve => this.process.once("exit", (code, signal) => resolve({ code, signal })));
        this.exited = null;
        this.exit.then(result => { this.exited = result });
    }

    get pid() {
        return this.process.pid;
    }

    output() {
        try {
            return fs.readFileSync(this.log, "utf8");
        } catch {
            return "";
        }
    }

    // SIGTERM to the whole group, SIGKILL to what is left after a while;
    // the leader's exit status.
    async stop() {
        if (this.exited)
            return this.exited;
        const group = -this.process.pid;
        try {
            process.kill(group, "SIGTERM");
        } catch { /* gone already */ }
        const timer = setTimeout(() => {
            try {
                process.kill(group, "SIGKILL");
            } catch { /* gone already */ }
        }, 15000);
        const result = await this.exit;
        clearTimeout(timer);
        // Members of the group that outlived their leader.
        try {
            process.kill(group, "SIGKILL");
        } catch { /* none */ }
        return result;
    }
}

export class Chain {
    // binaries: {daemon, server, polkit}; page: the built page directory;
    // source: the project's source tree; out: the story's output directory;
    // data: the server's data file (default: the demo data with the QXDB
    // standard pool ending soon); port: cockpit-ws's port (default: a free
    // one).
    constructor({ binaries, page, source, out, data = null, port = 0 }) {
        this.binaries = binaries;
        this.dataFile = data;
        this.requestedPort = port;
        this.pageDir = page;
        this.source = source;
        this.out = out;
        this.children = [];
        this.work = fs.mkdtempSync(path.join(os.tmpdir(), "orvel-cockpit-"));
        // Other users (the web server as nobody) reach the bus socket and the
        // page below it.
        fs.chmodSync(this.work, 0o755);
        this.root = path.join(this.work, "root");
        this.baseEnv = { ...process.env, LC_ALL: "C.UTF-8" };
        for (const name of ["LANG", "LANGUAGE", "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
            "XDG_RUNTIME_DIR"])
            delete this.baseEnv[name];
        this.baseEnv.UBSAN_OPTIONS = `print_stacktrace=1:halt_on_error=1:suppressions=${source}/tests/daemon/ubsan.supp`;
        this.baseEnv.LSAN_OPTIONS = `suppressions=${source}/tests/daemon/lsan.supp`;
    }

    start_(name, argv, env = {}) {
        const child = new Child(name, argv, { log: path.join(this.work, `${name}.log`), env: { ...this.baseEnv, ...env } });
        this.children.push(child);
        return child;
    }

    // -- the local subscription server ------------------------------------------

    async startServer() {
        const dir = path.join(this.work, "server");
        const share = path.join(this.root, "usr/share/orvel-subscription");
        fs.mkdirSync(share, { recursive: true });
        const outFile = path.join(this.work, "server.out");
        const fd = fs.openSync(outFile, "w");
        const errFd = fs.openSync(path.join(this.work, "server.log"), "a");
        // The demo data, with the QXDB standard pool ending within the
        // page's warning period.
        let dataFile = this.dataFile;
        if (!dataFile) {
            const demo = fs.readFileSync(path.join(this.source, "server/demo/demo.yaml"), "utf8");
            const data = demo.replace(/(id: 4a1c5e0f9b2d4c7e8f1a2b3c4d5e6f03[\s\S]*?endDate: )180\b/, `$1${SHORT_POOL_DAYS}`);
            if (data === demo)
                throw new Error("the demo data set no longer has the QXDB standard pool this fixture shortens");
            dataFile = path.join(this.work, "data.yaml");
            fs.writeFileSync(dataFile, data);
        }
        const child = spawn(this.binaries.server,
                            ["--data", dataFile, "--workdir", dir,
                                "--key-type", "ec", "--product-certs-out", share],
                            { detached: true, stdio: ["ignore", fd, errFd], env: this.baseEnv });
        fs.closeSync(fd);
        fs.closeSync(errFd);
        const wrapper = Object.create(Child.prototype);
        Object.assign(wrapper, { name: "server", log: path.join(this.work, "server.log"), process: child, exited: null });
        wrapper.exit = new Promise(resolve => child.once("exit", (code, signal) => resolve({ code, signal })));
        wrapper.exit.then(result => { wrapper.exited = result });
        this.children.push(wrapper);
        this.serverProcess = wrapper;
        const ready = await until("the local subscription server", () => {
            if (wrapper.exited)
                throw new Error(`the local subscription server ended: ${wrapper.output()}`);
            const line = fs.readFileSync(outFile, "utf8").split("\n").find(l => l.startsWith("READY "));
            return line || null;
        });
        const fields = Object.fromEntries(ready.substring(6).split(" ").map(kv => [kv.split("=")[0], kv.split("=").slice(1).join("=")]));
        this.server = { port: Number(fields.port), control: Number(fields.control), token: fields.token, ca: fields.ca };

        // A host as an administrator finds it: the server's CA trusted, the
        // configuration pointing at the server, a machine id.
        fs.mkdirSync(path.join(share, "ca"), { recursive: true });
        fs.copyFileSync(this.server.ca, path.join(share, "ca/ca-candlepin-root.crt"));
        fs.mkdirSync(path.join(this.root, "etc/orvel-subscription"), { recursive: true });
        fs.writeFileSync(path.join(this.root, "etc/orvel-subscription/common.yaml"),
                         `server:\n  baseurl: https://localhost\n  port: ${this.server.port}\n`);
        fs.writeFileSync(path.join(this.root, "etc/machine-id"), "4f1c0b6a9d2e4e8fb1c3a5d7e9f0a2b4\n");
    }

    async stopServer() {
        await this.serverProcess.stop();
    }

    async control(method, target, body) {
        const response = await fetch(`http://127.0.0.1:${this.server.control}${target}`, {
            method,
            headers: { "X-Control-Token": this.server.token, "Content-Type": "application/json" },
            body: body === undefined ? undefined : JSON.stringify(body),
        });
        const text = await response.text();
        if (!response.ok)
            throw new Error(`control ${method} ${target}: ${response.status} ${text}`);
        return text ? JSON.parse(text) : null;
    }

    serverState() {
        return this.control("GET", "/state");
    }

    // -- the bus, the authority and the service ------------------------------

    async startBus() {
        const socket = path.join(this.work, "system_bus_socket");
        this.busAddress = `unix:path=${socket}`;
        // Like the system bus: everything denied unless a policy allows it; the
        // service's own policy as installed; polkit's name for the test
        // authority.
        const config = `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>${this.busAddress}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus.Introspectable"/>
  </policy>
  <policy user="root">
    <allow own="org.freedesktop.PolicyKit1"/>
  </policy>
  <policy context="default">
    <allow send_destination="org.freedesktop.PolicyKit1"/>
  </policy>
  <include>${this.source}/daemon/io.orvel.Subscription1.conf</include>
</busconfig>
`;
        fs.writeFileSync(path.join(this.work, "bus.conf"), config);
        const bus = this.start_("bus", [which("dbus-daemon"), "--nofork", "--nopidfile", `--config-file=${path.join(this.work, "bus.conf")}`]);
        await until("the private system bus", async () => {
            if (bus.exited)
                throw new Error(`dbus-daemon ended: ${bus.output()}`);
            return fs.existsSync(socket) && await acceptsUnix(socket);
        });
    }

    busctl(args, { asNobody = false } = {}) {
        let argv = [which("busctl"), `--address=${this.busAddress}`, "--json=short", "--timeout=120", ...args];
        if (asNobody)
            argv = [which("setpriv"), `--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", ...argv];
        const out = execFileSync(argv[0], argv.slice(1), { env: this.baseEnv, encoding: "utf8" });
        return out.trim() ? JSON.parse(out) : null;
    }

    // A method of the service called from outside the page, as another
    // client of the bus would.
    callService(method, signature, ...args) {
        const reply = this.busctl(["call", BUS_NAME, OBJECT_PATH, INTERFACE, method, ...(signature ? [signature, ...args.map(String)] : [])]);
        return reply;
    }

    hasOwner(name) {
        const reply = this.busctl(["call", "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner", "s", name]);
        return reply.data[0] === true;
    }

    async startPolkit() {
        this.polkitTable = path.join(this.work, "polkit-table");
        this.polkitLog = path.join(this.work, "polkit-questions");
        fs.writeFileSync(this.polkitTable, "");
        const polkit = this.start_("polkit", [this.binaries.polkit, `--bus-address=${this.busAddress}`,
            `--table=${this.polkitTable}`, `--log=${this.polkitLog}`]);
        await until("the test authority", () => {
            if (polkit.exited)
                throw new Error(`the test authority ended: ${polkit.output()}`);
            return this.hasOwner("org.freedesktop.PolicyKit1");
        });
    }

    polkitQuestions() {
        return fs.existsSync(this.polkitLog) ? fs.readFileSync(this.polkitLog, "utf8").split("\n").filter(Boolean) : [];
    }

    // The installed program as on a host: the private bus is its system bus,
    // where it serves and asks polkit.
    async startDaemon() {
        this.daemon = this.start_("daemon", [this.binaries.daemon, `--root=${this.root}`, "--idle-timeout=0", "--verbose"],
                                  { DBUS_SYSTEM_BUS_ADDRESS: this.busAddress });
        await until("orvel-subscriptiond to own its name", () => {
            if (this.daemon.exited)
                throw new Error(`orvel-subscriptiond ended: ${this.daemon.output()}`);
            return this.hasOwner(BUS_NAME);
        });
    }

    // -- the web console ------------------------------------------------------

    // cockpit-ws on loopback without TLS, its local session a bridge that
    // finds the page and the bus. asNobody: the web server and its bridge
    // run as an unprivileged user, with no administrative access.
    async startCockpit({ asNobody = false } = {}) {
        const data = path.join(this.work, "data");
        copyTree(this.pageDir, path.join(data, "cockpit/orvel-subscription"));
        // Web consoles that evaluate the manifest's conditions would hide the
        // page on this machine, where the service is not installed.
        const config = path.join(this.work, "config");
        fs.mkdirSync(path.join(config, "cockpit"), { recursive: true });
        fs.writeFileSync(path.join(config, "cockpit/orvel-subscription.override.json"), "{\"conditions\": null}\n");
        const home = path.join(this.work, "home");
        const runtime = path.join(this.work, "runtime");
        for (const dir of [home, runtime]) {
            fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
            if (asNobody)
                fs.chownSync(dir, NOBODY, NOBODY);
        }
        const sessionBus = await this.startSessionBus_(runtime, asNobody);
        this.cockpitPort = this.requestedPort || await freePort();
        let argv = [cockpitWs(), "--no-tls", "--address", "127.0.0.1", "--port", String(this.cockpitPort),
            `--local-session=${COCKPIT_BRIDGE}`];
        if (asNobody)
            argv = [which("setpriv"), `--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", ...argv];
        const env = {
            DBUS_SYSTEM_BUS_ADDRESS: this.busAddress,
            XDG_DATA_DIRS: `${data}:/usr/share`,
            XDG_CONFIG_DIRS: config,
            HOME: home,
            XDG_RUNTIME_DIR: runtime,
            DBUS_SESSION_BUS_ADDRESS: sessionBus,
            // The page uses no SSH keys. Without the variable the bridge starts
            // an agent of its own, which puts its socket in /tmp (it is setgid,
            // so TMPDIR does not count) and takes the bridge down with it where
            // /tmp is not writable for the session's user.
            SSH_AUTH_SOCK: path.join(runtime, "ssh-agent"),
            // The web server's own language; the browser's is the page's.
            LC_ALL: "C.UTF-8",
        };
        this.cockpit = this.start_("cockpit-ws", argv, env);
        await until("cockpit-ws", async () => {
            if (this.cockpit.exited)
                throw new Error(`cockpit-ws ended: ${this.cockpit.output()}`);
            try {
                const response = await fetch(`http://127.0.0.1:${this.cockpitPort}/cockpit/@localhost/manifests.json`);
                return response.status < 500;
            } catch {
                return false;
            }
        });
    }

    // The bridge's session bus, as a login would give it. Left to itself the
    // bridge starts one with the stock session configuration, whose socket
    // goes to /tmp; where /tmp is not writable for the session's user (this
    // machine's /tmp is 0755) that daemon fails and Cockpit 287's bridge
    // crashes on reading its address.
    async startSessionBus_(runtime, asNobody) {
        const socket = path.join(runtime, "bus");
        let argv = [which("dbus-daemon"), "--session", "--nofork", "--nopidfile", `--address=unix:path=${socket}`];
        if (asNobody)
            argv = [which("setpriv"), `--reuid=${NOBODY}`, `--regid=${NOBODY}`, "--clear-groups", ...argv];
        const bus = this.start_("session-bus", argv);
        await until("the session bus", async () => {
            if (bus.exited)
                throw new Error(`the session bus ended: ${bus.output()}`);
            return fs.existsSync(socket) && await acceptsUnix(socket);
        });
        return `unix:path=${socket}`;
    }

    pageUrl() {
        return `http://127.0.0.1:${this.cockpitPort}/cockpit/@localhost/orvel-subscription/index.html`;
    }

    // -- everything ------------------------------------------------------------

    // withDaemon false: a host where the service is not there (and the bus
    // cannot start it).
    async start({ asNobody = false, withDaemon = true } = {}) {
        await this.startServer();
        await this.startBus();
        await this.startPolkit();
        if (withDaemon)
            await this.startDaemon();
        await this.startCockpit({ asNobody });
    }

    // Stops every group, the service first so that its exit status is its
    // own (a sanitizer report or a crash fails the story). Returns the
    // service's exit status.
    async stop() {
        let daemonExit = null;
        if (this.daemon)
            daemonExit = await this.daemon.stop();
        for (const child of [...this.children].reverse())
            await child.stop();
        return daemonExit;
    }

    // The logs of every process, for a failed story.
    saveLogs() {
        for (const name of fs.readdirSync(this.work).filter(file => file.endsWith(".log")))
            fs.copyFileSync(path.join(this.work, name), path.join(this.out, name));
    }

    cleanup() {
        fs.rmSync(this.work, { recursive: true, force: true });
    }
}
