"""The main job's scripts run and write what they promise."""
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent


def test_transmission_example(tmp_path):
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "transmission.py"), "--points", "41",
                          "--photon-points", "21", "--photon-density", "200", "--out", str(tmp_path)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert "41/41 energies" in out.stdout
    for name in ("transmission.png", "dos.png", "charges.png", "iv.png", "photocurrent.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    data = np.load(tmp_path / "transmission.npz")
    t, channels = data["transmission"], np.minimum(data["channels_lead0"], data["channels_lead1"])
    # perfect wires count whole channels (away from band edges); the junction passes no more
    # (up to the broadenings, which let a bound state of the molecule leak ~1e-4 in a lead's gap)
    assert np.mean(np.abs(channels - np.round(channels)) < 1e-2) > 0.8
    assert t.max() > 0.1 and np.all(t >= -1e-9) and np.all(t <= np.ceil(channels - 1e-6) + 1e-3)
    assert np.all(data["dos"] > 0) and np.all(data["dos_molecule"] > -1e-9)
    # charges per spin lie between empty and full, and the printed electron counts match
    q0, qv = data["charges_0"], data["charges_bias"]
    assert np.all((q0 > 0) & (q0 < 1)) and np.all((qv > 0) & (qv < 1))
    assert f"{q0.sum():.6f} electrons per spin" in out.stdout
    # current-voltage curve: the analysis route's small-bias conductance is the thermally
    # broadened transmission integrated directly
    iv = np.load(tmp_path / "iv.npz")
    np.testing.assert_allclose(iv["voltages"], np.arange(11) * 0.1, atol=1e-12)
    assert iv["current"][0] == 0 and np.all(iv["current"][1:] > 0)
    assert abs(iv["conductance"] - iv["conductance_scipy"]) <= 1e-3 * abs(iv["conductance_scipy"])
    assert iv["current"][1] == pytest.approx(0.1 * iv["conductance"], rel=0.1)
    assert "small-bias conductance" in out.stdout and "V = 1.0 V" in out.stdout
    # photocurrent: one positive resonance at the spacing of the photodiode's two levels
    pc = np.load(tmp_path / "photocurrent.npz")
    light, omega = pc["light_current"], pc["photon_energies"]
    spacing = pc["levels"][1] - pc["levels"][0]
    assert light.max() > 0 and abs(omega[np.argmax(light)] - spacing) <= 0.05
    assert np.all(pc["dark_current"] == 0)
    # transport channels: the eigen-channels add up to the transmission; the modes' own
    # transmissions add up to t_all, which is the transmission where the match is exact
    ch = np.load(tmp_path / "channels.npz")
    for name in ("eigenchannels.png", "mode_transmission.png"):
        assert (tmp_path / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    np.testing.assert_allclose(ch["eigen_transmissions"].sum(axis=1), ch["transmission"], atol=1e-6)
    assert ch["eigen_transmissions"][:, 1].max() > 0.1  # more than one channel conducts
    np.testing.assert_allclose(np.nansum(ch["mode_transmission"], axis=1), ch["t_all"], atol=1e-12)
    exact = ch["residual"] < 1e-6
    assert exact.sum() > 10
    np.testing.assert_allclose(ch["t_all"][exact], ch["mode_caroli"][exact], atol=1e-5)
    assert set(ch["open_modes"]) == {1, 2, 3}
