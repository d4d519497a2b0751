import { beforeEach, describe, expect, it } from 'vitest';
import { formatBytes, formatSpeed, progressText, resetSpeed, speedState, trackSpeed } from '../../src/progress.js';

const MIB = 1048576;

describe('formatBytes', () => {
  it.each([
    [512, '512 B'],
    [1536, '1.5 KB'],
    [1048576, '1.0 MB'],
    [153600, '150 KB'],
    [2 ** 50, '1024 TB'],
    [1023, '1023 B'],
    [1024 * 99.95, '100.0 KB'],
    [0, '0 B'],
    [-5, '0 B'],
    [NaN, '0 B'],
    [Infinity, '0 B'],
    ['2048', '0 B'],
    [undefined, '0 B'],
  ])('%s → %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('formatSpeed', () => {
  it.each([
    [1.5 * MIB, '1.5 MB/s'],
    [0, ''],
    [-1, ''],
    [NaN, ''],
    [undefined, ''],
  ])('%s → %j', (x, text) => {
    expect(formatSpeed(x)).toBe(text);
  });
});

describe('speed smoothing', () => {
  beforeEach(resetSpeed);

  it('shows no speed for the first event and about 6.7 MB/s after 1 MiB in 150 ms', () => {
    const first = { file: 'a', received: 0, total: 10 * MIB };
    trackSpeed(first, 1000);
    expect(progressText(first)).toBe('0 B / 10.0 MB');
    const second = { file: 'a', received: MIB, total: 10 * MIB };
    trackSpeed(second, 1150);
    expect(progressText(second)).toBe('1.0 MB / 10.0 MB · 6.7 MB/s');
  });

  it('smooths samples of 10 then 5 MiB/s to 10 then 9 MiB/s', () => {
    trackSpeed({ received: 0 }, 1000);
    trackSpeed({ received: 10 * MIB }, 2000);
    expect(speedState.ema).toBeCloseTo(10);
    trackSpeed({ received: 15 * MIB }, 3000);
    expect(speedState.ema).toBeCloseTo(9);
  });

  it('starts over when received drops, never showing a negative or zero speed', () => {
    trackSpeed({ received: 0 }, 1000);
    trackSpeed({ received: 4 * MIB }, 2000);
    trackSpeed({ received: MIB, total: 8 * MIB }, 2500);
    expect(speedState).toEqual({ lastTime: 2500, lastReceived: MIB, ema: 0 });
    expect(progressText({ received: MIB, total: 8 * MIB })).toBe('1.0 MB / 8.0 MB');
    trackSpeed({ received: 2 * MIB }, 3500);
    expect(speedState.ema).toBeCloseTo(1);
  });

  it('an unchanged received count only moves the remembered time', () => {
    trackSpeed({ received: 0 }, 1000);
    trackSpeed({ received: 2 * MIB }, 2000);
    trackSpeed({ received: 2 * MIB }, 2600);
    expect(speedState).toEqual({ lastTime: 2600, lastReceived: 2 * MIB, ema: 2 });
  });

  it('is empty with neither a total nor a speed', () => {
    expect(progressText({ received: 100 })).toBe('');
    expect(progressText({ received: 100, total: 0 })).toBe('');
  });
});
