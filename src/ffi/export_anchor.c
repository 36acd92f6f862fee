/* The shared library's own translation unit; the exports come from the core archive. */
typedef int kv_export_anchor_unused;
