// Whether this cluster is the main cluster of its scale-across configuration:
// a multi-cluster configuration whose record of this cluster is marked MAIN.
// Asked by the records (what a job query shows), the dispatch cycle and the
// timeline.
#pragma once

bool on_scale_across_main();
