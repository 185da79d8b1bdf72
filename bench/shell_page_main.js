// The page's first script: tells the native side at once that it runs.
window.__varnek_ipc__.invoke("bench_ready", {});
