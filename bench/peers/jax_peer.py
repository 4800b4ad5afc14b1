"""JAX: one point written plainly, lax.scan over the phases, vmap over the
points, the derivatives by reverse-mode autodiff with respect to the reduced
phases."""
import functools


def setup():
    """The peer's calls, or None where JAX is not installed."""
    try:
        import jax
    except ImportError:
        return None
    jax.config.update("jax_enable_x64", True)
    import jax.numpy as jnp
    from jax import lax

    def value_point(phi, W, parity):
        e = jnp.exp(1j * phi)
        w00, w01, w10, w11 = W[0, 0], W[0, 1], W[1, 0], W[1, 1]

        def step(r, ej):
            r0, r1 = r
            return (ej * (r0 * w00 + r1 * w10), jnp.conj(ej) * (r0 * w01 + r1 * w11)), None

        (r0, r1), _ = lax.scan(step, (e[0], jnp.zeros((), e.dtype)), e[1:])
        if parity == 0:
            return jnp.real(e[-1] * r1 * r1) + jnp.real(jnp.conj(e[-1]) * r0 * r0)
        return jnp.real(w00 * (r0 * r0 + r1 * r1)) + jnp.real(w01 * r1 * 2.0 * r0)

    @functools.lru_cache(maxsize=None)
    def values_fn(parity):
        f = functools.partial(value_point, parity=parity)
        return jax.jit(jax.vmap(f, in_axes=(None, 0)))

    @functools.lru_cache(maxsize=None)
    def grad_fn(parity):
        f = functools.partial(value_point, parity=parity)
        return jax.jit(jax.vmap(jax.value_and_grad(f), in_axes=(None, 0)))

    def A_map(phi, W, parity):
        return values_fn(parity)(phi, W)

    def gradA_map(phi, W, parity):
        vals, grad = grad_fn(parity)(phi, W)
        return grad, vals

    def to_device(phi, W):
        return jax.device_put(jnp.asarray(phi)), jax.device_put(jnp.asarray(W))

    return {
        "jax": jax,
        "A_map": A_map,
        "gradA_map": gradA_map,
        "to_device": to_device,
        "block": jax.block_until_ready,
    }
