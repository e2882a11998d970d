"""Data files: tar archives with an XML description, their incremental variant, NetCDF."""
