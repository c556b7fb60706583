// Light or dark, as the web console's own pages choose it: the shell's
// "shell:style" setting ("auto", "light" or "dark") and, for "auto", the
// browser's prefers-color-scheme. Loaded before the stylesheets apply, so
// that a dark page never flashes light.
(function () {
    "use strict";

    const DARK_CLASS = "pf-v6-theme-dark";
    const query = window.matchMedia ? window.matchMedia("(prefers-color-scheme: dark)") : null;

    function storedStyle() {
        try {
            return window.localStorage.getItem("shell:style") || "auto";
        } catch (e) {
            // Storage may be refused (private windows); follow the browser.
            return "auto";
        }
    }

    function apply(style) {
        style = style || storedStyle();
        const dark = style === "dark" || (style === "auto" && query !== null && query.matches);
        document.documentElement.classList.toggle(DARK_CLASS, dark);
    }

    // Another frame (the shell's switcher) changed the setting.
    window.addEventListener("storage", event => {
        if (event.key === "shell:style")
            apply();
    });
    // The shell tells its own frames directly: storage events do not reach
    // the document that changed the value.
    window.addEventListener("cockpit-style", event => {
        if (event instanceof CustomEvent && event.detail)
            apply(event.detail.style);
    });
    if (query !== null)
        query.addEventListener("change", () => apply());
    apply();
}());
