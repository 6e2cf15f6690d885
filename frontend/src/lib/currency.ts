/** The platform's credit unit. */
export const currency = "NVO";
