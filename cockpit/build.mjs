// Builds the installable page into OUTDIR (node build.mjs OUTDIR):
//   - the page's own files, as they are;
//   - patternfly.css: PatternFly's base and the components the page uses,
//     from the npm package that `npm ci` installed (package-lock.json), and
//     the fonts it names;
//   - po.LANG.js for every catalog: the web console's translation format
//     (cockpit.locale), with the page's messages taken from the project's
//     catalog po/LANG.po where it has them and from cockpit/po/LANG.po
//     otherwise, so that one message reads the same in the command and the
//     page.
// Nothing is fetched: a missing npm package is an error that says what to
// run.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
// With --check, a page message that a catalog does not translate is an
// error instead of a note (the tests run it so).
const check = process.argv.includes("--check");
const outDir = process.argv.slice(2).find(arg => !arg.startsWith("--"));
if (!outDir) {
    console.error("usage: node build.mjs [--check] OUTDIR");
    process.exit(2);
}

const PAGE_FILES = ["manifest.json", "index.html", "subscriptions.js", "subscriptions.css", "dark-theme.js"];
const PF_COMPONENTS = [
    "Alert", "Backdrop", "Button", "Card", "DescriptionList", "EmptyState", "Form", "FormControl", "HelperText",
    "Label", "ModalBox", "Progress", "Radio", "Switch", "Table",
];
const PF_LAYOUTS = ["Bullseye"];
const FONTS = [
    "RedHatText/RedHatTextVF.woff2", "RedHatText/RedHatTextVF-Italic.woff2",
    "RedHatDisplay/RedHatDisplayVF.woff2", "RedHatDisplay/RedHatDisplayVF-Italic.woff2",
    "RedHatMono/RedHatMonoVF.woff2", "RedHatMono/RedHatMonoVF-Italic.woff2",
];

function fail(message) {
    console.error(`cockpit/build.mjs: ${message}`);
    process.exit(1);
}

function writeIfChanged(file, content) {
    // Unchanged outputs keep their time, so that make does not redo what
    // depends on them.
    if (fs.existsSync(file) && fs.readFileSync(file).equals(Buffer.from(content)))
        return;
    fs.writeFileSync(file, content);
}

fs.mkdirSync(outDir, { recursive: true });
for (const file of PAGE_FILES)
    writeIfChanged(path.join(outDir, file), fs.readFileSync(path.join(here, file)));

// -- PatternFly -----------------------------------------------------------

const pf = path.join(here, "node_modules/@patternfly/patternfly");
if (!fs.existsSync(path.join(pf, "patternfly-base.css")))
    fail(`${pf} is missing: run "npm ci" in ${here} (scripts/deps.sh does)`);

const parts = [fs.readFileSync(path.join(pf, "patternfly-base.css"), "utf8")];
for (const component of PF_COMPONENTS) {
    const dir = path.join(pf, "components", component);
    // A component's variants (alert-group, table-grid...) come in files of
    // their own next to it.
    const sheets = fs.readdirSync(dir).filter(name => name.endsWith(".css")).sort();
    if (!sheets.length)
        fail(`no stylesheet for the PatternFly component ${component} in ${dir}`);
    for (const sheet of sheets)
        parts.push(fs.readFileSync(path.join(dir, sheet), "utf8"));
}
for (const layout of PF_LAYOUTS) {
    const dir = path.join(pf, "layouts", layout);
    parts.push(fs.readFileSync(path.join(dir, fs.readdirSync(dir).find(name => name.endsWith(".css"))), "utf8"));
}
const version = JSON.parse(fs.readFileSync(path.join(pf, "package.json"), "utf8")).version;
const css = `/* PatternFly ${version} (MIT): base and the components the page uses. */\n` +
    parts.join("\n").replaceAll("./assets/fonts/", "fonts/");
writeIfChanged(path.join(outDir, "patternfly.css"), css);
for (const font of FONTS) {
    const target = path.join(outDir, "fonts", font);
    fs.mkdirSync(path.dirname(target), { recursive: true });
    writeIfChanged(target, fs.readFileSync(path.join(pf, "assets/fonts", font)));
}

// -- translations -----------------------------------------------------------

// The messages of the page: gettext calls in the script and the elements
// that cockpit.translate() translates in the page.
function pageMessages() {
    const messages = new Set();
    const script = fs.readFileSync(path.join(here, "subscriptions.js"), "utf8");
    for (const match of script.matchAll(/\bN?_\("((?:[^"\\]|\\.)*)"\)/g))
        messages.add(JSON.parse(`"${match[1]}"`));
    const html = fs.readFileSync(path.join(here, "index.html"), "utf8");
    for (const match of html.matchAll(/<([a-z0-9]+)[^>]*\btranslate="yes"[^>]*>([^<]*)<\/\1>/g))
        messages.add(decodeEntities(match[2]).trim());
    return messages;
}

function decodeEntities(text) {
    return text.replaceAll("&quot;", "\"").replaceAll("&lt;", "<").replaceAll("&gt;", ">").replaceAll("&amp;", "&");
}

// A .po file as {msgid: msgstr}, without fuzzy or untranslated entries, and
// its Plural-Forms.
function readPo(file) {
    const result = { messages: new Map(), pluralForms: "nplurals=2; plural=(n != 1);" };
    if (!fs.existsSync(file))
        return result;
    const text = fs.readFileSync(file, "utf8");
    for (const block of text.split(/\n\s*\n/)) {
        const fuzzy = /^#,.*\bfuzzy\b/m.test(block);
        const fields = {};
        let current = null;
        for (const line of block.split("\n")) {
            const start = line.match(/^(msgid|msgstr|msgctxt|msgid_plural|msgstr\[\d+\])\s+(".*")$/);
            if (start) {
                current = start[1];
                fields[current] = JSON.parse(start[2]);
            } else if (current && /^".*"$/.test(line)) {
                fields[current] += JSON.parse(line);
            } else if (!line.startsWith("#")) {
                current = null;
            }
        }
        if (fields.msgid === "" && fields.msgstr) {
            const plural = fields.msgstr.match(/Plural-Forms:\s*([^\n]*)/);
            if (plural)
                result.pluralForms = plural[1].trim();
            continue;
        }
        if (fuzzy || fields.msgctxt !== undefined || fields.msgid_plural !== undefined || !fields.msgid || !fields.msgstr)
            continue;
        result.messages.set(fields.msgid, fields.msgstr);
    }
    return result;
}

// The project's messages use {} for arguments, the page's cockpit.format
// $0, $1...: a message with arguments is shared only when it has none.
function languages() {
    const langs = new Set();
    for (const dir of [path.join(here, "../po"), path.join(here, "po")]) {
        if (fs.existsSync(dir)) {
            for (const name of fs.readdirSync(dir).filter(name => name.endsWith(".po")))
                langs.add(name.slice(0, -3));
        }
    }
    return [...langs].sort();
}

const wanted = pageMessages();
for (const lang of languages()) {
    const project = readPo(path.join(here, "../po", `${lang}.po`));
    const page = readPo(path.join(here, "po", `${lang}.po`));
    const plural = page.messages.size ? page.pluralForms : project.pluralForms;
    const expression = plural.match(/plural\s*=\s*([^;]+);?/);
    const catalog = {};
    const missing = [];
    for (const message of [...wanted].sort()) {
        const translated = project.messages.get(message) ?? page.messages.get(message);
        if (translated === undefined) {
            missing.push(message);
            continue;
        }
        catalog[message] = [null, translated];
    }
    const header = `"": {"plural-forms": function(n) { var plural = ${expression ? expression[1] : "(n != 1)"}; return plural; }, ` +
        `"language": ${JSON.stringify(lang)}, "language-direction": "ltr"}`;
    const entries = Object.entries(catalog).map(([id, value]) => ` ${JSON.stringify(id)}: ${JSON.stringify(value)}`);
    writeIfChanged(path.join(outDir, `po.${lang}.js`), `cockpit.locale({\n ${header},\n${entries.join(",\n")}\n});\n`);
    if (missing.length) {
        console.log(`cockpit/build.mjs: ${lang}: ${missing.length} of ${wanted.size} messages untranslated ` +
                    `(shown in English); add them to cockpit/po/${lang}.po:`);
        for (const message of missing)
            console.log(`  ${JSON.stringify(message)}`);
        if (check)
            process.exitCode = 1;
    }
}
