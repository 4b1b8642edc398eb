"""Reed-Solomon over GF(2^16) as the strevalix/1 media plane uses it.

The recovery shards of this code are fixed by the protocol (additive FFT in
the novel polynomial basis, field polynomial 0x1002D, Cantor basis); this
module computes them the same way. Lost data shards are found back with a
plain linear solve: the code is linear over the field, so the coefficients
of every recovery symbol are read off by encoding unit vectors.
"""

ORDER = 65536
MODULUS = 65535
POLY = 0x1002D
CANTOR_BASIS = (0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
                0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E)


def _tables():
    plog = [0] * ORDER
    s = 1
    for i in range(MODULUS):
        plog[s] = i
        s <<= 1
        if s >= ORDER:
            s ^= POLY
    plog[0] = MODULUS
    cantor = [0] * ORDER
    for v in range(1, ORDER):
        low = (v & -v).bit_length() - 1
        cantor[v] = cantor[v & (v - 1)] ^ CANTOR_BASIS[low]
    log = [plog[cantor[v]] for v in range(ORDER)]
    exp = [0] * ORDER
    for v in range(ORDER):
        exp[log[v]] = v
    exp[MODULUS] = exp[0]
    return log, exp


LOG, EXP = _tables()


def _exp_of_sums():
    # EXP of add_mod(LOG[v], m) indexed by LOG_Z[v] + m; LOG_Z sends 0 past
    # every sum, where the table holds 0, so that a zero symbol stays zero.
    table = [EXP[(s + (s >> 16)) & 0xFFFF] for s in range(2 * MODULUS)]
    return table + [0] * (ORDER + 1)


EXP_SUM = _exp_of_sums()
LOG_Z = [2 * MODULUS if v == 0 else LOG[v] for v in range(ORDER)]


def add_mod(a, b):
    s = a + b
    return (s + (s >> 16)) & 0xFFFF


def mul_log(x, m):
    return 0 if x == 0 else EXP[add_mod(LOG[x], m)]


def mul(a, b):
    if a == 0 or b == 0:
        return 0
    return EXP[(LOG[a] + LOG[b]) % MODULUS]


def inv(a):
    return EXP[(MODULUS - LOG[a]) % MODULUS]


def _skew():
    temp = [1 << (i + 1) for i in range(15)]
    skew = [0] * MODULUS
    for m in range(15):
        step = 1 << (m + 1)
        skew[(1 << m) - 1] = 0
        for j in range(m, 15):
            s = 1 << (j + 1)
            for idx in range((1 << m) - 1, s, step):
                skew[idx + s] = skew[idx] ^ temp[j]
        temp[m] = MODULUS - LOG[mul_log(temp[m], LOG[temp[m] ^ 1])]
        for k in range(m + 1, 15):
            temp[k] = mul_log(temp[k], add_mod(LOG[temp[k] ^ 1], temp[m]))
    return [LOG[x] for x in skew]


SKEW = _skew()


# Shards below are lists of 16-bit symbols; every operation is position-wise.
def _xor_into(x, y):
    x[:] = map(int.__xor__, x, y)


def _mul_xor_into(x, y, m, e=EXP_SUM, lz=LOG_Z):
    x[:] = [a ^ e[lz[v] + m] for a, v in zip(x, y)]


def _forward(w, a, b, m):
    if m != MODULUS:
        _mul_xor_into(w[a], w[b], m)
    _xor_into(w[b], w[a])


def _inverse(w, a, b, m):
    _xor_into(w[b], w[a])
    if m != MODULUS:
        _mul_xor_into(w[a], w[b], m)


def _ifft(w, pos, size, truncated, delta):
    dist = 1
    while 4 * dist <= size:
        for r in range(0, truncated, 4 * dist):
            b = r + dist + delta - 1
            m01, m02, m23 = SKEW[b], SKEW[b + dist], SKEW[b + 2 * dist]
            for i in range(r, r + dist):
                s0, s1, s2, s3 = (pos + i, pos + i + dist, pos + i + 2 * dist, pos + i + 3 * dist)
                _inverse(w, s0, s1, m01)
                _inverse(w, s2, s3, m23)
                _inverse(w, s0, s2, m02)
                _inverse(w, s1, s3, m02)
        dist *= 4
    if dist < size:
        m = SKEW[dist + delta - 1]
        for i in range(dist):
            _inverse(w, pos + i, pos + dist + i, m)


def _is_twice_power_of_four(size):
    return size >= 2 and (size & (size - 1)) == 0 and (size.bit_length() - 1) % 2 == 1


def _fft(w, pos, size, truncated, delta):
    dist = size // 4
    while dist >= 1:
        for r in range(0, truncated, 4 * dist):
            b = r + dist + delta - 1
            m01, m02, m23 = SKEW[b], SKEW[b + dist], SKEW[b + 2 * dist]
            for i in range(r, r + dist):
                s0, s1, s2, s3 = (pos + i, pos + i + dist, pos + i + 2 * dist, pos + i + 3 * dist)
                _forward(w, s0, s2, m02)
                _forward(w, s1, s3, m02)
                _forward(w, s0, s1, m01)
                _forward(w, s2, s3, m23)
        dist //= 4
    if _is_twice_power_of_four(size):
        for r in range(0, truncated, 2):
            _forward(w, pos + r, pos + r + 1, SKEW[r + delta])


def _pow2_ceil(x):
    p = 1
    while p < x:
        p *= 2
    return p


def encode(data, r):
    """The r recovery shards of the data shards (symbol lists of one length)."""
    n = len(data)
    length = len(data[0])
    zero = [0] * length
    if _pow2_ceil(n) > _pow2_ceil(r) or (_pow2_ceil(n) == _pow2_ceil(r) and n <= r):
        c = _pow2_ceil(r)
        total = (n + c - 1) // c * c
        w = [list(d) for d in data] + [list(zero) for _ in range(total - n)]
        _ifft(w, 0, c, min(n, c), c)
        a = c
        while a + c <= n:
            _ifft(w, a, c, c, a + c)
            for i in range(c):
                _xor_into(w[i], w[a + i])
            a += c
        k = n % c
        if n > c and k > 0:
            for i in range(a + k, len(w)):
                w[i] = list(zero)
            _ifft(w, a, c, k, a + c)
            for i in range(c):
                _xor_into(w[i], w[a + i])
        _fft(w, 0, c, r, 0)
        return w[:r]
    c = _pow2_ceil(n)
    total = max(c, (r + c - 1) // c * c)
    w = [list(d) for d in data] + [list(zero) for _ in range(total - n)]
    _ifft(w, 0, c, n, 0)
    a = c
    while a < r:
        for i in range(c):
            w[a + i] = list(w[i])
        a += c
    a = 0
    while a + c <= r:
        _fft(w, a, c, c, a + c)
        a += c
    if r % c:
        _fft(w, a, c, r % c, a + c)
    return w[:r]


def solve_inverse(a):
    """Inverse of a square matrix over the field (Gauss-Jordan)."""
    size = len(a)
    m = [list(row) + [1 if i == j else 0 for j in range(size)] for i, row in enumerate(a)]
    for col in range(size):
        pivot = next(i for i in range(col, size) if m[i][col])
        m[col], m[pivot] = m[pivot], m[col]
        f = inv(m[col][col])
        m[col] = [mul(v, f) for v in m[col]]
        for i in range(size):
            if i != col and m[i][col]:
                g = m[i][col]
                m[i] = [v ^ mul(g, p) for v, p in zip(m[i], m[col])]
    return [row[size:] for row in m]


def recover(data, recovery):
    """Fills the missing data shards (None) from the present recovery shards.

    data: n symbol lists or None; recovery: r symbol lists or None. Returns
    the n data shards. Encoding the data with the missing shards as zeros
    leaves, XORed into each present recovery shard, a combination of the
    missing shards alone; its coefficients are the recovery symbols of the
    unit vectors, so only as many small encodings as shards are missing.
    """
    missing = [i for i, d in enumerate(data) if d is None]
    if not missing:
        return data
    n, r = len(data), len(recovery)
    have = [j for j, s in enumerate(recovery) if s is not None][:len(missing)]
    if len(have) < len(missing):
        raise ValueError("too few shards")
    length = len(recovery[have[0]])
    zero = [0] * length
    partial = encode([zero if d is None else d for d in data], r)
    syndromes = []
    for j in have:
        s = list(recovery[j])
        _xor_into(s, partial[j])
        syndromes.append(s)
    units = [encode([[1 if i == e else 0] for i in range(n)], r) for e in missing]
    a_inv = solve_inverse([[unit[j][0] for unit in units] for j in have])
    out = list(data)
    for row, e in enumerate(missing):
        shard = [0] * length
        for col in range(len(have)):
            if a_inv[row][col]:
                _mul_xor_into(shard, syndromes[col], LOG[a_inv[row][col]])
        out[e] = shard
    return out


def bytes_to_symbols(b):
    out = []
    whole = len(b) - len(b) % 64
    for c in range(0, whole, 64):
        out.extend(b[c + k] | (b[c + 32 + k] << 8) for k in range(32))
    t = len(b) - whole
    half = t // 2
    out.extend(b[whole + k] | (b[whole + half + k] << 8) for k in range(half))
    return out


def symbols_to_bytes(s):
    out = bytearray()
    whole = len(s) - len(s) % 32
    for c in range(0, whole, 32):
        chunk = s[c:c + 32]
        out.extend(v & 0xFF for v in chunk)
        out.extend(v >> 8 for v in chunk)
    tail = s[whole:]
    out.extend(v & 0xFF for v in tail)
    out.extend(v >> 8 for v in tail)
    return bytes(out)
