/* A preload library of the test's own, standing for whatever LD_PRELOAD a
 * user already had: derodu run must keep it beside the tracer. */
int e2e_marker(void);
int e2e_marker(void) { return 42; }
