// Shared folder picker: fetches one page of a folder's listing with the states of its rows.
"use strict";
window.FernhollowPicker = {
  list(token, path, offset, limit) {
    const q = new URLSearchParams({ path: path, offset: String(offset || 0), limit: String(limit || 500) });
    return fetch("/api/fs/list?" + q, { headers: { "X-Fernhollow-Token": token } }).then((r) => r.json());
  },
};
