window.__test_injected__ = 1;
