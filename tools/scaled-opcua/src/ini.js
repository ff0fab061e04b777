"use strict";
// The host's INI format (docs/configuration.md), read the way the host reads it: `[SECTION/SUB]`
// blocks, `key = value`, comment lines beginning with '#' or ';', a comment after a value only
// behind a blank, double quotes keeping blanks and comment characters, names matched without
// regard to case, the later of two equal keys counting.

function stripComment(value) {
    let out = "";
    let quoted = false;
    for (let i = 0; i < value.length; ++i) {
        const c = value[i];
        if (c === '"') {
            quoted = !quoted;
            out += c;
            continue;
        }
        if (!quoted && (c === "#" || c === ";") && i > 0 && /\s/.test(value[i - 1])) break;
        out += c;
    }
    out = out.trim();
    if (out.length >= 2 && out[0] === '"' && out[out.length - 1] === '"') out = out.slice(1, -1);
    return out;
}

// Returns { blocks: Map("SECTION/SUB" upper-case -> { name, keys: Map(lower-case key -> value) }),
// problems: [text] } for lines that are none of the above.
function parseIni(text, fileName) {
    const blocks = new Map();
    const problems = [];
    let current = null;
    text.split(/\r?\n/).forEach((raw, index) => {
        const line = raw.trim();
        if (line === "" || line[0] === "#" || line[0] === ";") return;
        const head = /^\[([^\]]*)\]\s*(?:[#;].*)?$/.exec(line);
        if (head) {
            const name = head[1].trim();
            const slash = name.indexOf("/");
            const section = slash < 0 ? name : name.slice(0, slash);
            const sub = slash < 0 ? "" : name.slice(slash + 1);
            const key = (section + "/" + sub).toUpperCase();
            if (!blocks.has(key)) blocks.set(key, { section, sub, keys: new Map() });
            current = blocks.get(key);
            return;
        }
        const eq = line.indexOf("=");
        if (eq <= 0 || !current) {
            problems.push(`${fileName}:${index + 1}: not a [SECTION/SUBSECTION] head nor key = value`);
            return;
        }
        current.keys.set(line.slice(0, eq).trim().toLowerCase(), stripComment(line.slice(eq + 1).trim()));
    });
    return { blocks, problems };
}

module.exports = { parseIni };
