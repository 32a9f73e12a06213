// The shared library is assembled from the subsystems' object libraries; this file only
// gives the target a source of its own.
