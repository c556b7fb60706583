// The chain of the browser tests, left running for a person to look at the
// page: the local server (the demo data, or --data FILE), the service on a
// private system bus with a scratch root, and cockpit-ws on loopback. It
// prints the page's address and stops everything on Ctrl-C.
//
//   node tests/cockpit/serve.mjs --build BUILD [--data FILE] [--port N] [--as-nobody]
//
// Open the address in a browser on this machine (or through an SSH
// tunnel); --as-nobody serves a session without administrative access.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";

import { Chain, missingPrerequisite } from "./chain.mjs";

const source = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const { values: options } = parseArgs({
    options: {
        build: { type: "string", default: "build" },
        data: { type: "string" },
        port: { type: "string", default: "0" },
        "as-nobody": { type: "boolean", default: false },
    },
});

const missing = missingPrerequisite();
if (missing) {
    console.error(missing);
    process.exit(1);
}
const build = path.resolve(options.build);
const binaries = {
    daemon: path.join(build, "daemon/orvel-subscriptiond"),
    server: path.join(build, "server/orvel-test-server"),
    polkit: path.join(build, "tests/daemon/orvel-fake-polkit"),
};
const page = path.join(build, "cockpit/orvel-subscription");
for (const file of [...Object.values(binaries), page]) {
    if (!fs.existsSync(file)) {
        console.error(`${file} is missing: cmake --build ${options.build} --target orvel-subscriptiond ` +
                      "orvel-test-server orvel-fake-polkit orvel_cockpit");
        process.exit(1);
    }
}

const out = fs.mkdtempSync("/tmp/orvel-cockpit-serve-");
const chain = new Chain({
    binaries, page, source, out,
    data: options.data ? path.resolve(options.data) : null,
    port: Number(options.port),
});
let stopping = false;
async function stop() {
    if (stopping)
        return;
    stopping = true;
    await chain.stop();
    chain.cleanup();
    fs.rmSync(out, { recursive: true, force: true });
    process.exit(0);
}
process.on("SIGINT", stop);
process.on("SIGTERM", stop);

try {
    await chain.start({ asNobody: options["as-nobody"] });
} catch (error) {
    console.error(error.message);
    await chain.stop();
    chain.saveLogs();
    console.error(`logs: ${out}`);
    process.exit(1);
}
console.log(`Page:    ${chain.pageUrl()}`);
console.log(`Server:  https://localhost:${chain.server.port} (demo users: server/demo/demo.yaml)`);
console.log(`Root:    ${chain.root} (the scratch host the service manages)`);
console.log(`Bus:     ${chain.busAddress}`);
console.log("Ctrl-C stops everything.");
