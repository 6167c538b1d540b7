"""The imaging FCS model of a box: G(tau) - 1 of free 2-D diffusion seen
through a square box under a Gaussian PSF, and the observation area that
gives N its meaning.

Units: lengths in um, times in s, D in um^2/s.
"""
import numpy as np
from scipy.special import erf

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
