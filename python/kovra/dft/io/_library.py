"""The one lock around this process's calls into the NetCDF and HDF5 libraries.

Neither library is safe under threads as netCDF4 and h5py come: two threads in them at
once crash the interpreter, or read one file's values for another's. Every call of the
package's data-file modules into them (an open, a read, a write, a close) is made
holding `LIBRARY`; it is held across a fork (`kovra._fork`), so that a forked process
finds both libraries idle.
"""
import threading

from kovra._fork import held_across_fork

LIBRARY = held_across_fork(threading.RLock())
