// Shared console components: size and duration formats, restore-point picker, snapshot file tree
// and destination folder tree. Knows no endpoint and no token: every data access is a function
// the page passes in, so any console can use it and two trees never share state.
"use strict";
(function (root) {
  const F = (root.Fernhollow = root.Fernhollow || {});

  F.fmtSize = function (n) {
    n = Number(n);
    if (!n || n <= 0 || !isFinite(n)) return "0 B";
    if (n < 1000) return n + " B";
    const units = ["KB", "MB", "GB", "TB"];
    let i = -1;
    while (n >= 1000 && i < units.length - 1) {
      n /= 1000;
      i++;
    }
    return n.toFixed(1) + " " + units[i];
  };

  F.fmtDuration = function (seconds) {
    let s = Math.round(Number(seconds) || 0);
    if (s < 0) s = 0;
    if (s < 60) return s + "s";
    if (s < 3600) {
      const m = Math.floor(s / 60);
      const rest = s % 60;
      return m + "m" + (rest ? " " + rest + "s" : "");
    }
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    return h + "h " + String(m).padStart(2, "0") + "m";
  };

  F.restoreProgressText = function (p) {
    p = p || {};
    const parts = [];
    parts.push(p.percent > 0 ? Number(p.percent).toFixed(1) + "%" : "working…");
    if (p.filesTotal > 0) {
      parts.push(Number(p.filesDone || 0).toLocaleString() + " of " + Number(p.filesTotal).toLocaleString() + " items");
    } else if (p.filesDone > 0) {
      parts.push(Number(p.filesDone).toLocaleString() + " items");
    }
    if (p.bytesTotal > 0) parts.push(F.fmtSize(p.bytesDone) + " of " + F.fmtSize(p.bytesTotal));
    else if (p.bytesDone > 0) parts.push(F.fmtSize(p.bytesDone));
    if (p.remainingSec > 0) parts.push("about " + F.fmtDuration(p.remainingSec) + " left");
    return parts.join(" · ");
  };

  F.activatable = function (el, label) {
    el.setAttribute("role", "button");
    el.tabIndex = 0;
    if (label) el.setAttribute("aria-label", label);
    el.addEventListener("keydown", function (e) {
      if (e.key === "Enter" || e.key === " ") {
        e.preventDefault();
        e.stopPropagation();
        el.click();
      }
    });
  };

  function localDayKey(d) {
    return d.getFullYear() + "-" + String(d.getMonth() + 1).padStart(2, "0") + "-" + String(d.getDate()).padStart(2, "0");
  }

  // `day` is a local calendar day as YYYY-MM-DD; `now` is injectable for tests.
  F.dayLabel = function (day, now) {
    now = now || new Date();
    if (day === localDayKey(now)) return "Today";
    if (day === localDayKey(new Date(now.getTime() - 24 * 3600 * 1000))) return "Yesterday";
    return day;
  };

  F.fillSnapshotPicker = function (select, snapshots, options) {
    options = options || {};
    select.textContent = "";
    if (!snapshots || snapshots.length === 0) {
      const o = document.createElement("option");
      o.value = "";
      o.textContent = options.emptyLabel || "No restore points yet";
      select.appendChild(o);
      return;
    }
    const groups = new Map();
    for (const s of snapshots) {
      const d = new Date(s.createdAt);
      const key = isNaN(d.getTime()) ? "Unknown date" : localDayKey(d);
      if (!groups.has(key)) groups.set(key, []);
      groups.get(key).push(s);
    }
    let first = true;
    for (const [key, list] of groups) {
      const g = document.createElement("optgroup");
      g.label = key === "Unknown date" ? key : F.dayLabel(key);
      for (const s of list) {
        const d = new Date(s.createdAt);
        const time = isNaN(d.getTime()) ? String(s.createdAt || "") : d.toLocaleTimeString();
        let text = time + " · " + F.fmtSize(s.sizeBytes) + " · " + (s.fileCount || 0) + " files";
        if (options.showSource && s.sourceName) text = s.sourceName + " · " + text;
        if (first) text = "Latest · " + text;
        first = false;
        const o = document.createElement("option");
        o.value = s.id;
        o.textContent = text;
        g.appendChild(o);
      }
      select.appendChild(g);
    }
  };

  const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: false });
  F.sortEntries = function (entries) {
    return (entries || []).slice().sort(function (a, b) {
      if (!!a.isDir !== !!b.isDir) return a.isDir ? -1 : 1;
      return collator.compare(a.name || a.path || "", b.name || b.path || "");
    });
  };

  F.describePicked = function (paths) {
    paths = paths || [];
    if (paths.length === 0) return "Nothing picked yet — tick the files and folders to restore.";
    const n = paths.length;
    let text = n + (n === 1 ? " item picked: " : " items picked: ") + paths.slice(0, 6).join(", ");
    if (n > 6) text += " and " + (n - 6) + " more";
    return text;
  };

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function errText(err) {
    return err && err.message ? err.message : String(err);
  }

  // Picking rules of a snapshot tree, kept apart from the DOM: a path is picked when it or a
  // folder above it is in the set; ticking a folder swallows every pick below it.
  F.pickSet = function () {
    const set = new Set();
    const below = (p, top) => p.startsWith(top.endsWith("/") ? top : top + "/");
    return {
      has(path) {
        if (set.has(path)) return true;
        for (const p of set) if (below(path, p)) return true;
        return false;
      },
      tick(path) {
        if (this.has(path)) return; // already inside a picked folder
        for (const p of Array.from(set)) if (below(p, path)) set.delete(p);
        set.add(path);
      },
      untick(path) {
        set.delete(path);
      },
      clear() {
        set.clear();
      },
      list() {
        return Array.from(set);
      },
    };
  };

  F.snapshotTree = function (opts) {
    const container = opts.container;
    const onChange = opts.onChange || function () {};
    const picks = F.pickSet();
    const boxes = []; // every tick box shown, with its path
    container.textContent = "";
    container.classList.add("fh-picker");
    let searchInput = null;
    let results = null;
    let timer = null;
    let abort = null;
    let generation = 0;
    if (opts.search) {
      const bar = el("div", "fh-searchbar");
      searchInput = el("input");
      searchInput.type = "search";
      searchInput.placeholder = "Search this backup by name, e.g. invoice or *.xlsx";
      searchInput.setAttribute("aria-label", "Search this backup by file or folder name");
      bar.appendChild(searchInput);
      container.appendChild(bar);
      results = el("div", "fh-results");
      results.hidden = true;
      container.appendChild(results);
    }
    const tree = el("ul", "fh-tree");
    tree.setAttribute("aria-label", "Files and folders in this restore point");
    container.appendChild(tree);
    let loaded = false;

    function changed() {
      redraw();
      onChange(picks.list());
    }
    function redraw() {
      for (const b of boxes) if (b.box.isConnected) b.box.checked = picks.has(b.path);
    }
    function tickBox(path, name) {
      const box = el("input");
      box.type = "checkbox";
      box.checked = picks.has(path);
      box.setAttribute("aria-label", "Restore " + name);
      box.addEventListener("change", function () {
        if (box.checked) picks.tick(path);
        else picks.untick(path);
        changed();
      });
      boxes.push({ box, path });
      return box;
    }
    function row(entry) {
      const li = el("li", "fh-row");
      const line = el("div", "fh-line");
      const twisty = el("span", "fh-twisty", entry.isDir ? "▸" : "");
      line.appendChild(twisty);
      line.appendChild(tickBox(entry.path, entry.name || entry.path));
      line.appendChild(el("span", "fh-icon " + (entry.isDir ? "fh-dir" : "fh-file")));
      const name = el("span", "fh-name", entry.name || entry.path);
      line.appendChild(name);
      if (!entry.isDir && entry.size > 0) line.appendChild(el("span", "fh-size", F.fmtSize(entry.size)));
      li.appendChild(line);
      if (entry.isDir) {
        const kids = el("ul", "fh-tree");
        kids.hidden = true;
        li.appendChild(kids);
        let opened = false;
        F.activatable(twisty, "Expand " + (entry.name || entry.path));
        twisty.setAttribute("aria-expanded", "false");
        const toggle = function () {
          kids.hidden = !kids.hidden;
          twisty.textContent = kids.hidden ? "▸" : "▾";
          twisty.setAttribute("aria-expanded", String(!kids.hidden));
          if (!opened && !kids.hidden) {
            opened = true;
            fill(kids, entry.path);
          }
        };
        twisty.addEventListener("click", toggle);
        name.addEventListener("click", toggle);
        name.classList.add("fh-clickable");
      }
      return li;
    }
    function fill(ul, path) {
      ul.textContent = "";
      ul.appendChild(el("li", "fh-note", "Loading…"));
      return Promise.resolve()
        .then(() => opts.listDir(path))
        .then(function (entries) {
          ul.textContent = "";
          const sorted = F.sortEntries(entries);
          if (sorted.length === 0) ul.appendChild(el("li", "fh-note", "(empty)"));
          for (const e of sorted) ul.appendChild(row(e));
        })
        .catch(function (err) {
          ul.textContent = "";
          ul.appendChild(el("li", "fh-note fh-error", "Could not read this folder: " + errText(err)));
        });
    }

    function showTree() {
      if (results) results.hidden = true;
      tree.hidden = false;
      redraw();
    }
    function runSearch(q) {
      if (abort) abort.abort();
      abort = new AbortController();
      const mine = ++generation;
      tree.hidden = true;
      results.hidden = false;
      results.textContent = "";
      results.appendChild(el("div", "fh-note", "Searching…"));
      Promise.resolve()
        .then(() => opts.search(q, abort.signal))
        .then(function (res) {
          if (mine !== generation) return;
          results.textContent = "";
          const entries = F.sortEntries((res && res.entries) || []);
          if (entries.length === 0) {
            results.appendChild(
              el(
                "div",
                "fh-note",
                'Nothing in this backup has "' + q + '" in its name. Try fewer letters, or a pattern such as *.pdf.'
              )
            );
            return;
          }
          const ul = el("ul", "fh-tree");
          for (const e of entries) {
            const li = el("li", "fh-row");
            const line = el("div", "fh-line");
            const name = e.name || e.path.split("/").pop();
            line.appendChild(tickBox(e.path, name));
            line.appendChild(el("span", "fh-icon " + (e.isDir ? "fh-dir" : "fh-file")));
            const slash = e.path.lastIndexOf("/");
            const folder = slash > 0 ? e.path.slice(0, slash) : "";
            const label = el("span", "fh-name", name + (folder ? " in " + folder : ""));
            label.title = e.path;
            line.appendChild(label);
            if (!e.isDir && e.size > 0) line.appendChild(el("span", "fh-size", F.fmtSize(e.size)));
            li.appendChild(line);
            ul.appendChild(li);
          }
          results.appendChild(ul);
          if (res.truncated) {
            results.appendChild(
              el(
                "div",
                "fh-note",
                "Showing the first " + entries.length + " matches. There are more — type more of the name to narrow it down."
              )
            );
          }
        })
        .catch(function (err) {
          if (mine !== generation) return;
          results.textContent = "";
          results.appendChild(el("div", "fh-note fh-error", "Could not search this backup: " + errText(err)));
        });
    }
    if (searchInput) {
      searchInput.addEventListener("input", function () {
        const q = searchInput.value.trim();
        clearTimeout(timer);
        if (q.length < 2) {
          generation++;
          if (abort) abort.abort();
          abort = null;
          showTree();
          return;
        }
        timer = setTimeout(() => runSearch(q), 300);
      });
    }

    onChange([]);
    return {
      load() {
        if (!loaded) {
          loaded = true;
          return fill(tree, "");
        }
        return Promise.resolve();
      },
      reset() {
        picks.clear();
        boxes.length = 0;
        tree.textContent = "";
        loaded = false;
        generation++;
        clearTimeout(timer);
        if (abort) abort.abort();
        if (searchInput) searchInput.value = "";
        showTree();
        onChange([]);
      },
      selection() {
        return picks.list();
      },
      size() {
        return picks.list().length;
      },
    };
  };

  F.folderTree = function (opts) {
    const container = opts.container;
    container.textContent = "";
    container.classList.add("fh-picker");
    const top = el("ul", "fh-tree");
    container.appendChild(top);
    let rendered = false;
    function row(item) {
      const li = el("li", "fh-row");
      const line = el("div", "fh-line");
      const twisty = el("span", "fh-twisty", "▸");
      F.activatable(twisty, "Expand " + (item.name || item.path));
      twisty.setAttribute("aria-expanded", "false");
      line.appendChild(twisty);
      line.appendChild(el("span", "fh-icon fh-dir"));
      line.appendChild(el("span", "fh-name", item.name || item.path));
      const use = el("button", "fh-use", "Use");
      use.type = "button";
      use.setAttribute("aria-label", "Use " + (item.path || item.name));
      use.addEventListener("click", () => opts.onUse(item.path));
      line.appendChild(use);
      li.appendChild(line);
      const kids = el("ul", "fh-tree");
      kids.hidden = true;
      li.appendChild(kids);
      let opened = false;
      twisty.addEventListener("click", function () {
        kids.hidden = !kids.hidden;
        twisty.textContent = kids.hidden ? "▸" : "▾";
        twisty.setAttribute("aria-expanded", String(!kids.hidden));
        if (opened || kids.hidden) return;
        opened = true;
        kids.appendChild(el("li", "fh-note", "Loading…"));
        Promise.resolve()
          .then(() => opts.listDir(item.path))
          .then(function (entries) {
            kids.textContent = "";
            const dirs = F.sortEntries((entries || []).filter((e) => e.isDir));
            if (dirs.length === 0) kids.appendChild(el("li", "fh-note", "(no sub-folders)"));
            for (const d of dirs) kids.appendChild(row(d));
          })
          .catch(function (err) {
            kids.textContent = "";
            kids.appendChild(el("li", "fh-note fh-error", "Could not open this folder: " + errText(err)));
          });
      });
      return li;
    }
    return {
      load() {
        if (rendered) return Promise.resolve();
        rendered = true;
        top.textContent = "";
        top.appendChild(el("li", "fh-note", "Loading…"));
        return Promise.resolve()
          .then(() => opts.roots())
          .then(function (roots) {
            top.textContent = "";
            for (const r of roots || []) top.appendChild(row(r));
          })
          .catch(function (err) {
            top.textContent = "";
            top.appendChild(el("li", "fh-note fh-error", "Could not list drives: " + errText(err)));
            rendered = false;
          });
      },
    };
  };
})(typeof window !== "undefined" ? window : globalThis);
