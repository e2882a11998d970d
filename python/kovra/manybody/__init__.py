"""Many-body helpers: k-point bookkeeping and density matrices."""
