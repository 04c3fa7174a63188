// A plug-in nobody signed: what a host must not carry into a trusted sender.
extern "C" __attribute__((visibility("default"))) int pelko_unsigned_plugin() {
  return 1;
}
