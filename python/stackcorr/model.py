"""The imaging FCS model of a box: G(tau) - 1 of free 2-D diffusion seen
through a square box under a Gaussian PSF, and the observation area that
gives N its meaning.

Units: lengths in um, times in s, D in um^2/s.
"""
import numpy as np
from scipy.special import erf, erfc

_SQRT_PI = np.sqrt(np.pi)


def box_overlap(p, a):
    """F(p) = a erf(a / p) + p / sqrt(pi) (exp(-a^2 / p^2) - 1): the integral
    over [0, a]^2 of a Gaussian of u - u' with 2 var = p^2."""
    q = a / p
    return a * erf(q) + p / _SQRT_PI * np.expm1(-q * q)


def box_overlap_slope(p, a):
    """dF/dp = (exp(-a^2 / p^2) - 1) / sqrt(pi)."""
    q = a / p
    return np.expm1(-q * q) / _SQRT_PI


def observation_area(a, w0):
    """The observation area of a box under a Gaussian PSF: A = a^4 / F(w0)^2,
    with F as in imfcs_model.

    N of imfcs_model is the mean number of particles in it, so that a
    density c (particles / um^2) gives N = c A. A goes from pi w0^2 for a
    point to a^2 for a box much larger than the PSF.

    Parameters
    ----------
    a : float or array_like
        The box side in object space, um.
    w0 : float
        The PSF's 1/e^2 radius in object space, um (2 sigma).

    Returns
    -------
    A : float or ndarray of float64
        The observation area, um^2, shaped like a.

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> print(round(stackcorr.observation_area(0.2, 0.16), 4))        # um^2
    0.1248
    >>> bool(np.isclose(stackcorr.observation_area(1e-4, 0.16), np.pi * 0.16**2))   # a point
    True
    """
    return a**4 / box_overlap(np.float64(w0), a) ** 2


def imfcs_model(tau, D, N, g_inf, a, w0):
    """G(tau) - 1 of free 2-D diffusion seen through a square box of side a
    (object space) under a Gaussian PSF of 1/e^2 radius w0 (sigma = w0 / 2):

        G(tau) - 1 = g_inf + (1 / N) (F(p_tau) / F(w0))^2,
        F(p) = a erf(a / p) + (p / sqrt(pi)) (exp(-a^2 / p^2) - 1),
        p_tau = sqrt(4 D tau + w0^2).

    Parameters
    ----------
    tau : float or array_like
        Lag times, s (a map's tau in frames times the frame time).
    D : float or array_like
        The diffusion coefficient, um^2/s.
    N : float or array_like
        The mean number of particles in the observation area
        (observation_area(a, w0)); G(0) - 1 = g_inf + 1 / N.
    g_inf : float or array_like
        The offset of G - 1 at long lags.
    a : float
        The box side in object space, um (the box in pixels times the pixel
        size).
    w0 : float
        The PSF's 1/e^2 radius in object space, um (2 sigma).

    Returns
    -------
    ndarray of float64
        G(tau) - 1, the shape of tau, D, N and g_inf broadcast together.

    Notes
    -----
    Derivation: the box's intensity is the sum over particles of the PSF
    integrated over the box; for Poisson particles of density c its
    covariance at lag tau is c times the overlap, the integral over the box
    twice of the two PSFs and the diffusion propagator. The Gaussians convolve
    into one whose per-axis variance is 2 (w0 / 2)^2 + 2 D tau = p_tau^2 / 2,
    and each axis separates into F(p_tau) = int_0^a int_0^a of that Gaussian
    of u - u'. The mean is c a^2, so G - 1 = F(p_tau)^2 / (c a^4), and with
    N = c A, A = a^4 / F(w0)^2 (observation_area), G(0) - 1 = 1 / N.

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> tau = np.array([0.0, 1e-3, 1e-2])                      # s
    >>> stackcorr.imfcs_model(tau, D=4.0, N=2.0, g_inf=0.0, a=0.2, w0=0.16).round(4)
    array([0.5   , 0.358 , 0.0998])
    """
    tau = np.asarray(tau, dtype=np.float64)
    p = np.sqrt(4.0 * D * tau + w0 * w0)
    return g_inf + (box_overlap(p, a) / box_overlap(np.float64(w0), a)) ** 2 / N


def _tail(z, p):
    """phi(z) = p / sqrt(pi) exp(-z^2 / p^2) - z erfc(z / p) for z >= 0: the
    part of h(z) = z erf(z / p) + p / sqrt(pi) exp(-z^2 / p^2) beyond |z|,
    small and exact far out in the tail."""
    q = z / p
    return p / _SQRT_PI * np.exp(-q * q) - z * erfc(q)


def box_overlap_shifted(p, a, e):
    """F(p, e): the integral over [0, a]^2 of a Gaussian (2 var = p^2) of
    u - u' + e, the overlap of two boxes of side a whose second sits e away
    (one axis); F(p, 0) = box_overlap(p, a).

    With h'' twice the Gaussian, F = (h(e + a) + h(e - a) - 2 h(e)) / 2;
    h(z) = |z| + phi(|z|) gives the form computed, max(a - |e|, 0) +
    (phi(|e + a|) + phi(|e - a|)) / 2 - phi(|e|), without the cancellation of
    the differences of h for e many p away."""
    e = np.abs(e)
    return np.maximum(a - e, 0.0) + 0.5 * (_tail(e + a, p) + _tail(np.abs(e - a), p)) - _tail(e, p)


def imfcs_cross_model(tau, D, N, g_inf, a, w0, shift, flow=(0.0, 0.0)):
    """G(tau) - 1 of the cross-correlation of two square boxes of side a,
    the second `shift` = (dy, dx) um from the first (object space), under a
    Gaussian PSF of 1/e^2 radius w0, for free 2-D diffusion and an optional
    uniform flow (vy, vx):

        G(tau) - 1 = g_inf + F(p_tau, dy - vy tau) F(p_tau, dx - vx tau) / (N F(w0)^2),

    F(p, e) the overlap of two boxes e apart (box_overlap_shifted), p_tau =
    sqrt(4 D tau + w0^2) as in imfcs_model, which it is for shift (0, 0)
    without flow.

    N keeps its meaning of imfcs_model: the mean number of particles in the
    observation area of one box, observation_area(a, w0). The amplitude is
    not 1 / N: at tau = 0 it is F(w0, dy) F(w0, dx) / (N F(w0)^2), the
    overlap of the two boxes' PSF-blurred areas, and for boxes far apart
    against w0 the cross-correlation rises to a peak (at tau near the
    squared shift over 4 D without flow, near the shift over v with it)
    before it decays.

    Parameters
    ----------
    tau : float or array_like
        Lag times, s.
    D, N, g_inf : float or array_like
        As imfcs_model takes them.
    a, w0 : float
        The box side and the PSF's 1/e^2 radius in object space, um.
    shift : (float, float)
        The second box's offset (dy, dx) from the first, um: the map's
        shift in pixels times the pixel size (down, right).
    flow : (float, float), optional
        The flow velocity (vy, vx), um/s (default none): it carries the
        particles by (vy, vx) tau, towards the second box for a flow along
        the shift.

    Returns
    -------
    ndarray of float64
        G(tau) - 1, the shape of tau, D, N and g_inf broadcast together.

    Notes
    -----
    The derivation of imfcs_model with the second box displaced: the
    covariance of the two boxes' intensities is c times the integral of the
    propagator over the first box and the second, per axis the Gaussian of
    variance p_tau^2 / 2 centred on the flow's displacement, integrated
    over u in [0, a] and u' in [delta, delta + a], which is F(p_tau,
    delta - v tau).

    Examples
    --------
    >>> import numpy as np
    >>> import stackcorr
    >>> tau = np.array([0.0, 1e-3, 1e-2])                      # s
    >>> ccf = stackcorr.fcs.imfcs_cross_model(tau, D=4.0, N=2.0, g_inf=0.0, a=0.2, w0=0.16, shift=(0.0, 0.2))
    >>> ccf.round(4)                                           # 1 / N is 0.5
    array([0.1839, 0.1748, 0.0816])
    >>> acf = stackcorr.fcs.imfcs_cross_model(tau, 4.0, 2.0, 0.0, 0.2, 0.16, shift=(0.0, 0.0))
    >>> bool(np.allclose(acf, stackcorr.imfcs_model(tau, 4.0, 2.0, 0.0, 0.2, 0.16)))
    True
    """
    tau = np.asarray(tau, dtype=np.float64)
    p = np.sqrt(4.0 * D * tau + w0 * w0)
    (dy, dx), (vy, vx) = shift, flow
    F0 = box_overlap(np.float64(w0), a)
    return g_inf + box_overlap_shifted(p, a, dy - vy * tau) * box_overlap_shifted(p, a, dx - vx * tau) / \
        (F0 * F0 * N)
